/*
 * Cuts a font-family list down to the names that can be used on this machine. fit_font_stack
 * splits the list and judges each name in order: generic names and the caller's own families stay,
 * and other names must be installed or have an installed alias in fontconfig. Fontconfig's state
 * is shared by the whole process, so the helpers rely on the mutex that fit_font_stack holds and
 * must not be called without it.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>

namespace lumarel::platform {
namespace {

constexpr std::string_view GENERIC[] = {
    "serif",    "sans-serif", "monospace",     "cursive",      "fantasy",    "system-ui",
    "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji",      "math",
    "fangsong"};

// Fontconfig compares NUL-terminated text, which a view does not promise, so `b` is copied; the
// temporary lives until the comparison is done.
bool same_name(const std::string& a, std::string_view b) {
    return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(a.c_str()),
                              reinterpret_cast<const FcChar8*>(std::string(b).c_str())) == 0;
}

// The names of a font-family list, unquoted, in order.
std::vector<std::string> names_of(std::string_view stack) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    // Blank names are dropped, so "a, ,b" gives two names.
    auto end_name = [&] {
        std::size_t b = cur.find_first_not_of(" \t\n");
        std::size_t e = cur.find_last_not_of(" \t\n");
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : stack) {
        // Inside quotes a comma or the other kind of quote is plain text: "A, B", serif gives the
        // names A, B and serif. An unclosed quote runs to the end of the list.
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            end_name();
        } else {
            cur += c;
        }
    }
    // The last name has no comma after it to end it.
    end_name();
    return out;
}

bool installed(const std::string& family) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(nullptr, p, os);
    // A null set counts as not installed.
    bool found = set && set->nfont > 0;
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(p);
    return found;
}

// The installed family `family` stands for: itself, else the first installed family among its
// strong aliases; "" when there is none.
std::string resolve(const std::string& family) {
    if (installed(family)) return family;
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Adds the configured aliases to the pattern's family list, each with a strong or weak
    // binding.
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    std::string found;
    FcValue v;
    FcValueBinding binding;
    // The walk ends at the first weak binding, where general fallbacks begin; without that stop,
    // almost any unknown name would resolve to some default font.
    for (int i = 0; found.empty() &&
                    FcPatternGetWithBinding(p, FC_FAMILY, i, &v, &binding) == FcResultMatch &&
                    binding != FcValueBindingWeak;
         ++i) {
        if (v.type != FcTypeString) continue;
        // Copied because the value belongs to the pattern, which is destroyed below.
        std::string alias(reinterpret_cast<const char*>(v.u.s));
        if (!same_name(alias, family) && installed(alias)) found = alias;
    }
    FcPatternDestroy(p);
    return found;
}

}  // namespace

std::string fit_font_stack(std::string_view stack, const std::vector<std::string>& own) {
    // Font configuration calls are not safe from several threads at once.
    static std::mutex lock;
    std::lock_guard lk(lock);
    // Without a font configuration nothing can be told: the list stays as it is.
    if (!FcInit()) return std::string(stack);
    // Each kept family as the list writes it: a generic name bare, a family in double quotes.
    std::vector<std::string> kept;
    auto keep = [&](const std::string& written) {
        if (std::find(kept.begin(), kept.end(), written) == kept.end()) kept.push_back(written);
    };
    // A name holding a double quote or a backslash would need escaping between the quotes, so it
    // is left out.
    auto family = [&](const std::string& name) {
        if (name.find_first_of("\"\\") == std::string::npos) keep("\"" + name + "\"");
    };
    // With own = {Body}, the list body, Nope, SERIF, serif becomes "body",serif when Nope has no
    // installed match: generic names take the table's spelling, which also makes the duplicate
    // visible to keep.
    for (const std::string& name : names_of(stack)) {
        auto generic = std::find_if(std::begin(GENERIC), std::end(GENERIC),
                                    [&](std::string_view g) { return same_name(name, g); });
        if (generic != std::end(GENERIC))
            keep(std::string(*generic));
        else if (std::any_of(own.begin(), own.end(),
                             [&](const std::string& f) { return same_name(name, f); }))
            family(name);
        else if (std::string f = resolve(name); !f.empty())
            family(f);
    }
    if (kept.empty()) return std::string(stack);
    std::string out;
    for (const std::string& written : kept) out += (out.empty() ? "" : ",") + written;
    return out;
}

}  // namespace lumarel::platform
