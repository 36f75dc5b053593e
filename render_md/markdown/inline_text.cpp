/*
 * Converts between UTF-8 bytes and code points for the inline parser, sorts code points into
 * punctuation, space and word classes, folds case and decodes character references. The class
 * tests settle ASCII in code and search the generated tables for the rest by bisection, so those
 * tables must stay sorted. Nothing here keeps state: results are returned or appended to the
 * caller's string.
 */
#include "render_md/markdown/inline_text.h"

#include <algorithm>
#include <cstring>

#include "render_md/markdown/inline_tables.h"

namespace lumarel::md::text {

namespace {

// The search finds the first range starting after cp, so only the range before it can hold cp.
// With ranges 10-20 and 30-40, cp 25 lands on 30 and fails against 20. A hit on the first range
// means cp precedes them all.
bool in_ranges(const tables::CodeRange* r, std::size_t n, std::uint32_t cp) {
    const tables::CodeRange* end = r + n;
    const tables::CodeRange* it = std::upper_bound(
        r, end, cp, [](std::uint32_t c, const tables::CodeRange& x) { return c < x.first; });
    return it != r && cp <= (it - 1)->last;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t* len) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    std::uint32_t cp = 0xFFFD;
    if (c < 0x80) {
        cp = c;
    } else {
        // Number of continuation bytes the lead byte calls for. Stray continuation bytes, C0, C1
        // and F5 upwards get 0 and keep the defaults, U+FFFD with length 1.
        std::size_t need = c >= 0xF0 && c <= 0xF4   ? 3
                           : c >= 0xE0 && c <= 0xEF ? 2
                           : c >= 0xC2 && c <= 0xDF ? 1
                                                    : 0;
        if (need && i + need < s.size()) {
            // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07. E2 82 AC gives 2, then
            // 0x82, then 0x20AC.
            std::uint32_t v = c & (0x3F >> need);
            bool ok = true;
            for (std::size_t k = 1; k <= need; ++k) {
                auto d = static_cast<unsigned char>(s[i + k]);
                if ((d & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                v = (v << 6) | (d & 0x3F);
            }
            // Rejects overlong forms such as E0 80 80. Two-byte forms need no test, since a lead
            // of C2 or more already yields at least 0x80.
            bool minimal = need == 1 || (need == 2 && v >= 0x800) || (need == 3 && v >= 0x10000);
            if (ok && minimal && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                n = need + 1;
            }
        }
    }
    if (len) *len = n;
    return cp;
}

std::uint32_t decode_before(std::string_view s, std::size_t i) {
    if (i == 0) return '\n';
    std::size_t start = i - 1;
    // Steps back over continuation bytes to a possible lead, at most four bytes before i.
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    std::size_t len = 0;
    std::uint32_t cp = decode(s, start, &len);
    // The sequence must end exactly at i. For 'a' followed by a stray 0x80, decoding from 'a'
    // covers one byte of two, so the result is U+FFFD.
    return start + len == i ? cp : 0xFFFD;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_ascii_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool is_punct(std::uint32_t cp) {
    if (cp < 0x80) return is_ascii_punct(static_cast<unsigned char>(cp));
    return in_ranges(tables::punctuation, tables::punctuation_count, cp);
}

bool is_space(std::uint32_t cp) {
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return true;
    // Other ASCII controls, vertical tab among them, are not spaces.
    if (cp < 0x80) return false;
    return in_ranges(tables::space_separators, tables::space_separators_count, cp);
}

bool is_word(std::uint32_t cp) {
    if (cp < 0x80) return is_alnum(static_cast<char>(cp)) || cp == '_';
    return in_ranges(tables::word_chars, tables::word_chars_count, cp);
}

void append_case_fold(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    const tables::CaseFold* end = tables::case_folds + tables::case_folds_count;
    const tables::CaseFold* it =
        std::lower_bound(tables::case_folds, end, cp,
                         [](const tables::CaseFold& f, std::uint32_t c) { return f.cp < c; });
    // The search may stop at a larger code point, hence the equality test; a code point without an
    // entry folds to itself.
    if (it != end && it->cp == cp)
        out += it->folded;
    else
        append_utf8(out, cp);
}

std::size_t decode_entity(std::string_view s, std::size_t i, std::string& out) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        ++j;
        bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        std::size_t start = j;
        std::uint32_t v = 0;
        // These limits keep v within 32 bits. A further digit stays unread, fails the ';' test
        // below and rejects the whole reference.
        std::size_t max = hex ? 6 : 7;
        while (j < s.size() && j - start < max &&
               (hex ? is_hex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
            char c = s[j];
            // Setting bit 0x20 lowercases a hex letter, so 'F' gives 15.
            v = v * (hex ? 16 : 10) +
                static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            ++j;
        }
        if (j == start || j >= s.size() || s[j] != ';') return 0;
        // 0, surrogates and out-of-range values become U+FFFD, and so do the code points XML
        // forbids (C0 controls but tab, line feed and carriage return; U+FFFE, U+FFFF), so that
        // a reference never makes the XHTML ill-formed
        bool xml_forbidden =
            (v < 0x20 && v != '\t' && v != '\n' && v != '\r') || v == 0xFFFE || v == 0xFFFF;
        append_utf8(out, xml_forbidden ? 0xFFFD : v);
        return j + 1 - i;
    }
    std::size_t start = j;
    while (j < s.size() && j - start < 32 && is_alnum(s[j])) ++j;
    if (j == start || j >= s.size() || s[j] != ';') return 0;
    std::string_view name = s.substr(start, j - start);
    const tables::Entity* end = tables::entities + tables::entities_count;
    const tables::Entity* it = std::lower_bound(
        tables::entities, end, name,
        [](const tables::Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
    if (it == end || std::string_view(it->name) != name) return 0;
    out += it->value;
    // j stands on the ';', which is consumed too: "&amp;" returns 5.
    return j + 1 - i;
}

}  // namespace lumarel::md::text
