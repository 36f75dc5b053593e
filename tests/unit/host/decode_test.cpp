// Decoding of text files and loading documents through the bridge.
#include <iconv.h>
#include <sys/stat.h>

#include <random>

#include "host_test_support.h"
#include "md_desktop/documents/documents.h"

namespace lumarel::test {
namespace {

using documents::decode_text;

// ---- a reference decoder written from the rules, independent of the one under test --------

void put(std::string& out, char32_t c) {
    // Dropping U+0000 here, in the one place where the UTF-8 and UTF-16 references emit code
    // points, makes the bytes 61 00 62 come out as "ab".
    if (c == 0) return;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        // U+00E9 as an example: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits are 0x29, giving
        // 0xA9.
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Surrogates fall into this range and would be encoded without complaint, so callers must
        // replace them with U+FFFD before they get here.
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        // U+1F600 gives F0 9F 98 80: the top three bits are 0, then come 0x1F, 0x18 and 0.
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Well-formed UTF-8 byte sequences (the Unicode standard's table): lead range, then the ranges
// of the following bytes.
struct Row {
    // Both ends of each range are inclusive.
    unsigned char lo, hi;
    // One pair for each byte after the lead, so size() is also the number of continuation bytes
    // the sequence needs.
    std::vector<std::pair<unsigned char, unsigned char>> next;
};
// The lead ranges do not overlap, so at most one row matches a byte. 80..C1 and F5..FF are in no
// row. The narrowed second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and
// values above U+10FFFF (F4).
const std::vector<Row> WELL_FORMED = {
    {0x00, 0x7F, {}},
    {0xC2, 0xDF, {{0x80, 0xBF}}},
    {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}},
    {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}},
    {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}},
    {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

// UTF-8 with U+FFFD for each maximal ill-formed part; `clean` false when any was found.
std::string ref_utf8(std::string_view s, bool& clean) {
    clean = true;
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain char may be signed, in which case 0xE9 would be negative and miss its row; the
        // conversion makes the range tests work.
        unsigned char b = s[i];
        const Row* row = nullptr;
        for (const Row& r : WELL_FORMED)
            if (b >= r.lo && b <= r.hi) row = &r;
        // A byte that can start nothing costs one U+FFFD and one step, so the scan always moves
        // on.
        if (!row) {
            clean = false;
            put(out, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t k = 0;
        // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for one, two or three
        // following bytes. For C3 A9, 0xC3 & 0x1F is 3, and the loop below makes it 3 << 6 | 0x29
        // = 0xE9.
        char32_t cp = row->next.empty() ? b : (b & (0x3F >> row->next.size()));
        // Ends at the first byte outside its range or at the end of the input; k is then the
        // number of continuation bytes accepted.
        while (k < row->next.size() && i + 1 + k < s.size()) {
            unsigned char x = s[i + 1 + k];
            if (x < row->next[k].first || x > row->next[k].second) break;
            cp = (cp << 6) | (x & 0x3F);
            ++k;
        }
        // The lead and the k bytes accepted so far become a single U+FFFD, while the byte that did
        // not fit is read again as a possible lead. So C3 28 gives U+FFFD and "(", a final F0 9F
        // 98 gives one U+FFFD, and ED A0 80 gives three.
        if (k < row->next.size()) {
            clean = false;
            put(out, 0xFFFD);
            i += 1 + k;
        } else {
            put(out, cp);
            i += 1 + k;
        }
    }
    return out;
}

std::string ref_utf16(std::string_view s, bool le) {
    std::vector<char32_t> units;
    // Only whole pairs are taken; a last odd byte is left for the check after the loop.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        unsigned char a = s[i], b = s[i + 1];
        units.push_back(le ? (b << 8 | a) : (a << 8 | b));
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        bool high = u >= 0xD800 && u < 0xDC00, low = u >= 0xDC00 && u < 0xE000;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // D83D DE00 as an example: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 is
            // U+1F600.
            put(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // The low half has been used up; without this step it would be met again as a lone
            // surrogate.
            ++i;
        } else {
            // A surrogate without its partner becomes U+FFFD, and the unit after it is still
            // decoded on its own.
            put(out, high || low ? 0xFFFD : u);
        }
    }
    // The odd byte is never shown as a character, even when it is a letter.
    if (s.size() % 2) put(out, 0xFFFD);
    return out;
}

// Windows-1252 through the C library's converter, one byte at a time; what it refuses (the
// five undefined bytes) is U+FFFD.
std::string ref_cp1252(std::string_view s) {
    iconv_t cd = iconv_open("UTF-8", "CP1252");
    std::string out;
    for (char c : s) {
        // Eight bytes are ample, since a Windows-1252 character needs at most three in UTF-8.
        char in[1] = {c}, buf[8];
        char* ip = in;
        char* op = buf;
        std::size_t il = 1, ol = sizeof buf;
        // iconv reports failure as (size_t)-1. With a single byte as input, a refusal costs just
        // that character and the loop carries on.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) {
            put(out, 0xFFFD);
        } else {
            // A zero byte converts to a zero byte, so it is left out here to agree with put().
            for (char* p = buf; p < op; ++p)
                if (*p) out += *p;
        }
    }
    iconv_close(cd);
    return out;
}

// The order of the tests is the rule: a mark decides at once, then well-formed UTF-8 wins, and the
// zero count is consulted only after that. ASCII text in UTF-16 without a mark is therefore taken
// as UTF-8, and still reads correctly because its NULs are dropped.
std::string reference(std::string_view b) {
    bool clean;
    // After a UTF-8 mark the result stands even if malformed; `clean` is not looked at and there
    // is no fallback to Windows-1252.
    if (b.starts_with("\xEF\xBB\xBF")) return ref_utf8(b.substr(3), clean);
    if (b.starts_with("\xFF\xFE")) return ref_utf16(b.substr(2), true);
    if (b.starts_with("\xFE\xFF")) return ref_utf16(b.substr(2), false);
    std::string u = ref_utf8(b, clean);
    if (clean) return u;
    // Zeros are counted in the first 4000 bytes at most, however long the file is.
    std::size_t n = std::min<std::size_t>(b.size(), 4000), zeros = 0;
    for (std::size_t i = 0; i < n; ++i) zeros += b[i] == 0;
    // The comparison is strict and the division rounds down: of 4000 bytes, 1000 zeros are not
    // enough and 1001 are. For 00 E9 00 61 there are 2 zeros against 1, and the second byte is not
    // zero, so it is read as big-endian.
    if (zeros > n / 4) return ref_utf16(b, b.size() > 1 && b[1] == 0);
    return ref_cp1252(b);
}

// Writes the code units as they are, without checking pairs, so tests can use it to make damaged
// UTF-16 as well.
std::string utf16(std::u16string_view s, bool le, bool bom) {
    std::string out = bom ? (le ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char16_t c : s) {
        char lo = char(c & 0xFF), hi = char(c >> 8);
        out += le ? lo : hi;
        out += le ? hi : lo;
    }
    return out;
}

TEST(Decode, Cases) {
    std::string quarter(4000, 'a');
    quarter[0] = '\xE9';  // not UTF-8
    // The zeros land on indices 4, 7 and so on to 3001. Indices 1 and 3 stay 'a': the first
    // decides the byte order, the second is free for the extra zero in `over`.
    for (int i = 0; i < 1000; ++i) quarter[4 + i * 3] = '\0';
    std::string over = quarter;
    over[3] = '\0';  // 1001 zeros
    struct Case {
        const char* name;
        // Inputs with a NUL inside are built with an explicit length, because a bare literal would
        // be cut at the first zero byte.
        std::string bytes, text;
    };
    for (const Case& c : std::vector<Case>{
             {"empty", "", ""},
             {"UTF-8 with mark", "\xEF\xBB\xBFh\xC3\xA9", "h\u00e9"},
             {"UTF-8 mark, malformed",
              "\xEF\xBB\xBF"
              "a\xC3(\xF0\x9F\x98",
              "a\uFFFD(\uFFFD"},
             {"UTF-8 CR LF kept", "a\r\nb\rc\n", "a\r\nb\rc\n"},
             {"UTF-8 NUL removed", std::string("a\0b", 3), "ab"},
             {"UTF-16LE mark, CR LF", utf16(u"\u00e9\r\n", true, true), "\u00e9\r\n"},
             {"UTF-16BE mark", utf16(u"\u20ac\U0001F600", false, true), "\u20ac\U0001F600"},
             {"UTF-16LE no mark, accents", utf16(u"Caf\u00e9 na\u00efve", true, false),
              "Caf\u00e9 na\u00efve"},
             {"UTF-16 no mark, ASCII", utf16(u"plain", true, false), "plain"},
             {"UTF-16BE no mark",
              std::string("\x00\xE9\x00"
                          "a",
                          4),
              "\u00e9a"},
             {"UTF-16LE odd final byte",
              "\xFF\xFE"
              "a" +
                  std::string(1, '\0') + "b",
              "a\uFFFD"},
             {"UTF-16LE lone surrogate",
              std::string("\xFF\xFE\x00\xD8"
                          "a\x00",
                          6),
              "\uFFFDa"},
             {"UTF-32LE mark takes UTF-16",
              std::string("\xFF\xFE\x00\x00"
                          "a\x00\x00\x00",
                          8),
              "a"},
             {"Windows-1252 e acute", "caf\xE9", "caf\u00e9"},
             {"Windows-1252 specials", "\x80\x85\x9F", "\u20ac\u2026\u0178"},
             {"Windows-1252 undefined", "\x81\x8D\x8F\x90\x9D", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
             {"encoded surrogate is not UTF-8", "\xED\xA0\x80", "\u00ed\u00a0\u20ac"},
             {"overlong is not UTF-8", "\xC0\xAF", "\u00c0\u00af"},
             {"exactly a quarter zeros: 1252", quarter, ref_cp1252(quarter)},
         }) {
        EXPECT_EQ(decode_text(c.bytes), c.text) << c.name;
    }
    // One zero more and the file is UTF-16 (second byte not zero: big-endian).
    EXPECT_EQ(decode_text(over), ref_utf16(over, false));
}

TEST(Decode, RandomisedAgainstReference) {
    // The seed is fixed and the numbers are reduced with %, not through a standard distribution,
    // whose results may differ between libraries.
    std::mt19937 rng(20261220);
    // Gives 0 to n - 1; n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    // Neighbouring pieces can join into something new: C3 followed by 80 is a valid U+00C0, and FF
    // followed by FE at the start is a UTF-16 mark.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             " ",
                                             "\r\n",
                                             "\n",
                                             std::string(1, '\0'),
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\x80",
                                             "\xE9",
                                             "\xC3",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\xFF",
                                             "\xFE",
                                             "\xEF\xBB\xBF",
                                             "\x81",
                                             "\x9D",
                                             "\xE0\x80",
                                             "\xF0\x9F"};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        switch (pick(4)) {
            case 0:  // pieces of UTF-8, valid and not
                for (int i = pick(40); i > 0; --i) bytes += pieces[pick(pieces.size())];
                break;
            case 1: {  // UTF-16 of random code units, some damaged
                std::u16string s;
                for (int i = pick(40); i > 0; --i) {
                    int k = pick(5);
                    // One unit in five is a surrogate of either half, usually unpaired; another
                    // fifth lies in U+0080..U+077F, and the rest are lower-case letters.
                    s += k == 0   ? char16_t(0xD800 + pick(0x800))
                         : k == 1 ? char16_t(0x80 + pick(0x700))
                                  : char16_t('a' + pick(26));
                }
                bytes = utf16(s, pick(2), pick(2));
                // Makes the length odd, to reach the rule for a final half unit.
                if (pick(4) == 0) bytes += 'x';
                break;
            }
            case 2:  // random bytes
                for (int i = pick(60); i > 0; --i) bytes += char(pick(256));
                break;
            default:  // around the zero-byte threshold
                // Each byte is zero with a chance of one in four, the same share as the threshold,
                // so inputs fall on both sides of it. The other bytes are 0x80 or above and seldom
                // form valid UTF-8, which would end the decision earlier.
                for (int i = 4 + pick(60); i > 0; --i)
                    bytes += pick(4) == 0 ? '\0' : char(0x80 + pick(128));
                break;
        }
        std::string text = decode_text(bytes);
        // The input is printed as numbers, since the bytes themselves may not be valid text.
        ASSERT_EQ(text, reference(bytes)) << json(std::vector<int>(bytes.begin(), bytes.end()));
        // Whatever came in, the text is clean UTF-8 without NUL, so it can be saved again.
        ASSERT_TRUE(documents::valid_utf8(text));
        ASSERT_EQ(text.find('\0'), std::string::npos);
    }
}

class DocumentsTest : public HostTest {};

TEST_F(DocumentsTest, ReadFileAnswers) {
    spit(dir / "Notes.MD", "# hi\r\n");
    spit(dir / "a.Markdown", "x");
    spit(dir / "plain.txt", "t");
    spit(dir / "notes.md.bak", "x");
    spit(dir / ".md", "x");
    spit(dir / "README", "x");
    fs::create_directories(dir / "folder.md");
    fs::create_symlink(dir / "Notes.MD", dir / "link.md");

    // The path is given with "//./" in it and must come back in its plain form.
    json r = api().call("read_file", json::array({dir.string() + "//./Notes.MD"}));
    EXPECT_EQ(r, (json{{"ok", true},
                       {"path", (dir / "Notes.MD").string()},
                       {"name", "Notes.MD"},
                       {"raw", "# hi\r\n"},
                       {"plain", false}}));
    EXPECT_EQ(api().call("read_file", json::array({(dir / "plain.txt").string()}))["plain"], true);
    EXPECT_EQ(api().call("read_file", json::array({(dir / "a.Markdown").string()}))["ok"], true);
    EXPECT_EQ(api().call("read_file", json::array({(dir / "link.md").string()}))["raw"],
              "# hi\r\n");
    ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0600), 0);  // would block a plain read
    for (const char* name :
         {"notes.md.bak", ".md", "README", "folder.md", "missing.md", "pipe.md", ""}) {
        // The empty name stands for an empty path; joined to `dir` it would name the folder
        // instead.
        std::string p = *name ? (dir / name).string() : "";
        // A wrong suffix, a folder, a missing file and a pipe all get the same answer, so the
        // caller cannot tell them apart by the message.
        EXPECT_EQ(api().call("read_file", json::array({p})),
                  (json{{"ok", false}, {"error", "not a markdown file"}}))
            << name;
    }
}

TEST_F(DocumentsTest, ReadManyKeepsOrderAndGoesOnPastFailures) {
    spit(dir / "a.md", "A");
    spit(dir / "t.txt", "T");
    // The 7 is not a path at all; like the missing file it must give null in its own place, so
    // that results still match the request by index.
    json r = api().call(
        "read_many", json::array({json::array({(dir / "a.md").string(), (dir / "gone.md").string(),
                                               7, (dir / "t.txt").string()})}));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0]["raw"], "A");
    EXPECT_TRUE(r[1].is_null());
    EXPECT_TRUE(r[2].is_null());
    EXPECT_EQ(r[3]["plain"], true);
}

// A document the user may not read (as an unprivileged user: root reads everything) gives the
// system's message, and a batch still loads the others.
TEST_F(DocumentsTest, UnreadableDocumentGivesTheSystemMessage) {
    spit(dir / "locked.md", "secret");
    spit(dir / "open.md", "fine");
    fs::permissions(dir / "locked.md", fs::perms::none);
    // Opened to everyone so that only the permissions of locked.md can make a read fail.
    fs::permissions(dir / "open.md", fs::perms::all);
    json r = in_child(
        [&] {
            // Calls the document functions directly, without the bridge object, and returns both
            // results as one array.
            return json{
                documents::read_file((dir / "locked.md").string()),
                documents::read_many({(dir / "locked.md").string(), (dir / "open.md").string()})};
        },
        true);
    EXPECT_EQ(r[0], (json{{"ok", false}, {"error", "Permission denied"}}));
    // In a batch the failure is a bare null; the system's message is given only by the single
    // read.
    EXPECT_TRUE(r[1][0].is_null());
    EXPECT_EQ(r[1][1]["raw"], "fine");
}

}  // namespace
}  // namespace lumarel::test
