// Input clean-up shared by every entry point.
#include "render_md/markdown/markdown.h"

#include <cstring>

namespace lumarel::md {

namespace {

// Whether any of the eight bytes in `v` is NUL, CR or not ASCII.
inline bool needs_care(std::uint64_t v) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    return ((v & HIGHS) | zero_byte(v) | zero_byte(v ^ (ONES * '\r'))) != 0;
}

}  // namespace

std::string sanitize_input(std::string_view s) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        // copy a run of plain ASCII in one go
        std::size_t run = i;
        // eight bytes at a time while none is NUL, CR or above 0x7F
        while (run + 8 <= n) {
            std::uint64_t v;
            std::memcpy(&v, s.data() + run, 8);
            if (needs_care(v)) break;
            run += 8;
        }
        while (run < n) {
            unsigned char b = static_cast<unsigned char>(s[run]);
            if (b == 0 || b == '\r' || b >= 0x80) break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x01 && c < 0x80) {
            if (c == '\r') {
                out += '\n';
                i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
            } else {
                out += static_cast<char>(c);
                ++i;
            }
            continue;
        }
        if (c == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // multi-byte sequence: check lead byte, continuation bytes and the code point range
        int len = 0;
        std::uint32_t min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; ok && k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += REPLACEMENT;
            ++i;  // one replacement per bad byte; the next byte starts afresh
        }
    }
    return out;
}

}  // namespace lumarel::md
