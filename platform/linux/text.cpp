/*
 * Lowercases text, using GLib for valid non-ASCII UTF-8 and a plain A-Z loop for everything else.
 */
#include "platform/text.h"

#include <glib.h>

#include <algorithm>

namespace lumarel::platform {

std::string lower_unicode(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // g_utf8_strdown needs valid UTF-8, so invalid text takes the ASCII loop, which leaves its
    // high bytes untouched.
    if (ascii || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    gchar* low = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = low;
    g_free(low);
    return out;
}

}  // namespace lumarel::platform
