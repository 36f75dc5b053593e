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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The names of a font-family list, unquoted, in order.
std::vector<std::string> names_of(std::string_view stack) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    auto end_name = [&] {
        std::size_t b = cur.find_first_not_of(" \t\n");
        std::size_t e = cur.find_last_not_of(" \t\n");
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : stack) {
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
    end_name();
    return out;
}

bool installed(FcConfig* config, const std::string& family) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(config, p, os);
    bool found = set && set->nfont > 0;
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(p);
    return found;
}

// The installed family `family` stands for: itself, else the first installed family among its
// strong aliases; "" when there is none.
std::string resolve(FcConfig* config, const std::string& family) {
    if (installed(config, family)) return family;
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(config, p, FcMatchPattern);
    std::string found;
    FcValue v;
    FcValueBinding binding;
    for (int i = 0; found.empty() &&
                    FcPatternGetWithBinding(p, FC_FAMILY, i, &v, &binding) == FcResultMatch &&
                    binding != FcValueBindingWeak;
         ++i) {
        if (v.type != FcTypeString) continue;
        std::string alias(reinterpret_cast<const char*>(v.u.s));
        if (lower(alias) != lower(family) && installed(config, alias)) found = alias;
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
    std::vector<std::string> kept;
    auto keep = [&](std::string name) {
        if (name.find_first_of("\"\\") != std::string::npos) return;
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
    };
    for (const std::string& name : names_of(stack)) {
        const std::string l = lower(name);
        bool generic = std::find(std::begin(GENERIC), std::end(GENERIC), l) != std::end(GENERIC);
        bool page_face = std::any_of(own.begin(), own.end(),
                                     [&](const std::string& f) { return lower(f) == l; });
        if (generic || page_face) {
            keep(generic ? l : name);
        } else if (std::string f = resolve(nullptr, name); !f.empty()) {
            keep(f);
        }
    }
    if (kept.empty()) return std::string(stack);
    std::string out;
    for (const std::string& name : kept) {
        if (!out.empty()) out += ',';
        bool generic =
            std::find(std::begin(GENERIC), std::end(GENERIC), name) != std::end(GENERIC);
        out += generic ? name : "\"" + name + "\"";
    }
    return out;
}

}  // namespace lumarel::platform
