// Input clean-up shared by every entry point.
#include "render_md/markdown/markdown.h"

namespace lumarel::md {

std::string sanitize_input(std::string_view s) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        // copy a run of plain ASCII in one go
        std::size_t run = i;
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
