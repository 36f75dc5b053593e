// Decoding text files and loading documents.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "md_desktop/documents/documents.h"
#include "platform/files.h"
#include "render_md/common/common.h"

namespace lumarel::documents {
namespace fs = std::filesystem;
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Writes one to four bytes: the lead byte holds the top bits, each following byte six more. U+20AC
// takes the three-byte branch and becomes E2 82 AC. Surrogates are not checked here, so a caller
// must replace them first, as utf16 does.
void put_utf8(std::string& out, char32_t cp) {
    if (cp == 0) return;  // U+0000 never reaches the text
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed; `valid_prefix`
// is then how many bytes form the longest start of a sequence (at least 1), which become one
// U+FFFD (the Unicode "maximal subpart" practice).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    valid_prefix = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // The bit pattern alone would let through forms that UTF-8 forbids, so some leads narrow this
    // range: E0 and F0 to shut out overlong forms, ED the surrogates, F4 anything above U+10FFFF.
    // Leads C0, C1 and F5 upwards match no branch at all.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        // Input cut off inside a sequence. valid_prefix already counts the good bytes: E2 82 at
        // the end of the text leaves it at 2, and utf8_lossy writes a single U+FFFD for both.
        if (i + k >= s.size()) return 0;
        unsigned char x = b(i + k);
        bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
        if (!ok) return 0;
        valid_prefix = k + 1;
    }
    return need;
}

// UTF-8 text from UTF-8 bytes, malformed parts as U+FFFD. Valid input is copied almost as is.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, prefix = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c) out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(s, i, prefix);
        if (n == 0) {
            put_utf8(out, REPLACEMENT);
            // prefix is at least 1, so the loop moves on. A later byte that broke the sequence is
            // not skipped but read again as a possible new start.
            i += prefix;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Expects `s` without its byte order mark. The reserve fits the usual worst case, a two-byte unit
// that becomes three bytes of UTF-8.
std::string utf16(std::string_view s, bool little) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    auto unit = [&](std::size_t k) -> char32_t {
        unsigned char a = static_cast<unsigned char>(s[k]),
                      b = static_cast<unsigned char>(s[k + 1]);
        return little ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
    };
    std::size_t i = 0;
    while (i + 1 < s.size()) {
        char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < s.size()) {
                // Only a look ahead: i passes v just when v completes the pair, so an ordinary
                // letter after a lone high surrogate is still decoded on the next turn.
                char32_t v = unit(i);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                    // U+1F600.
                    put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            put_utf8(out, REPLACEMENT);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            put_utf8(out, REPLACEMENT);
        } else {
            put_utf8(out, u);
        }
    }
    if (i < s.size()) put_utf8(out, REPLACEMENT);  // odd final byte
    return out;
}

// Windows-1252 bytes 80..9F; 0 marks the five undefined ones.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Accepts any input, which makes it fit as the last resort of decode_text. Outside 80..9F a byte
// equals its code point, so E9 becomes U+00E9; inside, the table decides, so 80 becomes U+20AC.
std::string cp1252(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    for (unsigned char c : s) {
        if (c >= 0x80 && c <= 0x9F) {
            char16_t u = CP1252_HIGH[c - 0x80];
            put_utf8(out, u ? u : REPLACEMENT);
        } else {
            put_utf8(out, c);
        }
    }
    return out;
}

// Valid UTF-8 is copied without passing through put_utf8, so its zero bytes have to be dropped
// here to keep the same rule.
std::string strip_nul(std::string s) {
    if (s.find('\0') != std::string::npos) std::erase(s, '\0');
    return s;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0, prefix = 0;
    while (i < s.size()) {
        // ASCII runs dominate real documents: skip them eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII. The mask is the same in
            // either byte order, and memcpy allows the read at any alignment.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t n = utf8_sequence(s, i, prefix);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Touches A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The last dot counts and is kept: "a.tar.gz" gives ".gz". A name such as ".md" or "notes." has no
// suffix and gives an empty string.
std::string suffix_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

// Judges the name alone, never the content. As the suffix is lowered first, an entry of
// ALLOWED_EXT must be lower case and start with its dot to match.
bool _valid(const fs::path& path) {
    std::string suffix = lower_ascii(suffix_of(path.filename().string()));
    for (auto ext : ALLOWED_EXT)
        if (suffix == ext) return true;
    return false;
}

// The order matters: a byte order mark decides first, then strict UTF-8, and only bytes that fail
// both are guessed at. Empty input counts as valid UTF-8 and gives empty text.
std::string decode_text(std::string_view b) {
    auto starts = [&](std::string_view mark) { return b.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) return utf8_lossy(b.substr(3));
    if (starts("\xFF\xFE")) return utf16(b.substr(2), true);
    if (starts("\xFE\xFF")) return utf16(b.substr(2), false);
    if (valid_utf8(b)) return strip_nul(std::string(b));
    std::size_t looked = std::min<std::size_t>(b.size(), 4000);
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < looked; ++i) zeros += b[i] == '\0';
    // Many zeros point to UTF-16 without a mark: with 4000 bytes looked at, more than 1000 are
    // needed. A zero second byte means the low byte came first, hence little-endian.
    if (zeros > looked / 4) return utf16(b, b.size() > 1 && b[1] == '\0');
    return cp1252(b);
}

// Throws when the file cannot be read, unlike read_file, which puts the error in its answer, and
// it does not check the suffix.
std::string _read_text(const fs::path& path) {
    std::string bytes;
    if (int e = platform::read_bytes(path, bytes))
        throw std::system_error(e, std::system_category());
    return decode_text(bytes);
}

// A missing file, a folder and a wrong suffix all answer NOT_MARKDOWN; a system message appears
// only when reading itself fails. `bytes` is filled on success only, with the content as it is on
// disk before decoding.
json read_file(const std::string& path, std::string* bytes) {
    std::error_code ec;
    fs::path p(path);
    if (path.empty() || !fs::is_regular_file(p, ec) || !_valid(p))
        return {{"ok", false}, {"error", NOT_MARKDOWN}};
    std::string data;
    if (int e = platform::read_bytes(p, data))
        return {{"ok", false}, {"error", std::system_category().message(e)}};
    std::string raw = decode_text(data);
    if (bytes) *bytes = std::move(data);
    return {{"ok", true},
            {"path", normal_path(p)},
            {"name", p.filename().string()},
            {"raw", std::move(raw)},
            {"plain", lower_ascii(suffix_of(p.filename().string())) == ".txt"}};
}

// The answer keeps the length and order of `paths`, with null for an entry that is no string or
// cannot be read, so positions still match. Anything but an array gives an empty array.
json read_many(const json& paths,
               const std::function<void(const std::string&, std::string_view)>& read) {
    json out = json::array();
    if (!paths.is_array()) return out;
    for (const auto& entry : paths) {
        if (!entry.is_string()) {
            out.push_back(nullptr);
            continue;
        }
        std::string bytes;
        json rec = read_file(entry.get<std::string>(), &bytes);
        if (rec["ok"] == true) {
            // Must run before rec is moved from. The path handed on is the normalised one from the
            // record, not the one asked for.
            if (read) read(rec["path"].get<std::string>(), bytes);
            out.push_back(std::move(rec));
        } else {
            out.push_back(nullptr);
        }
    }
    return out;
}

}  // namespace lumarel::documents
