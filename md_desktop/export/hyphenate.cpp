#include "md_desktop/export/hyphenate.h"

#include <hyphen.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

// libhyphen 2.8.8 loses a few pattern strings each time it reads a dictionary (about 2 KB);
// the leak checker of the sanitised builds is told to pass over them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libhyphen.so\n";
}

namespace lumarel {

namespace {

// Words shorter than this (in bytes) are left whole.
constexpr std::size_t MIN_WORD = 5;
// Longer "words" (a hash, a long URL) are not worth the dictionary's time.
constexpr std::size_t MAX_WORD = 64;

// ASCII and Latin-1 capitals in lower case; every other byte as it is (the same length, so
// the dictionary's positions are the word's own).
std::string lower_word(std::string_view w) {
    std::string out(w);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') out[i] = char(c + 32);
        if (c == 0xC3 && i + 1 < out.size()) {
            auto d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = char(d + 32);
            ++i;
        }
    }
    return out;
}

struct DictFree {
    void operator()(HyphenDict* d) const { hnj_hyphen_free(d); }
};
using Dict = std::unique_ptr<HyphenDict, DictFree>;

// The dictionaries of one export by language. A dictionary is read once per process and kept:
// reading the English one takes longer than hyphenating a long document.
class Dictionaries {
  public:
    explicit Dictionaries(fs::path folder) : folder_(std::move(folder)) {}

    HyphenDict* find(const std::string& lang) {
        auto it = chosen_.find(lang);
        if (it != chosen_.end()) return it->second;
        HyphenDict* d = nullptr;
        if (fs::path file = file_for(lang); !file.empty()) {
            static std::mutex lock;
            static std::map<fs::path, Dict> loaded;
            std::lock_guard<std::mutex> hold(lock);
            auto at = loaded.find(file);
            if (at == loaded.end())
                at = loaded.emplace(file, Dict(hnj_hyphen_load(file.c_str()))).first;
            d = at->second.get();
        }
        return chosen_.emplace(lang, d).first->second;
    }

  private:
    // "de-CH" → hyph_de_CH.dic, else hyph_de.dic, else the first hyph_de_*.dic.
    fs::path file_for(const std::string& lang) const {
        std::string primary, region;
        std::size_t cut = lang.find_first_of("-_");
        primary = lower_word(lang.substr(0, cut));
        if (cut != std::string::npos) {
            region = lang.substr(cut + 1, 2);
            for (char& c : region)
                if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        }
        if (primary.empty() || primary.size() > 3) return {};
        for (char c : primary)
            if (c < 'a' || c > 'z') return {};
        std::error_code ec;
        if (!region.empty()) {
            fs::path exact = folder_ / ("hyph_" + primary + "_" + region + ".dic");
            if (fs::is_regular_file(exact, ec)) return exact;
        }
        fs::path bare = folder_ / ("hyph_" + primary + ".dic");
        if (fs::is_regular_file(bare, ec)) return bare;
        fs::path first;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with("hyph_" + primary + "_") && name.ends_with(".dic") &&
                (first.empty() || it->path() < first))
                first = it->path();
        }
        return first;
    }

    fs::path folder_;
    std::map<std::string, HyphenDict*> chosen_;
};

bool is_letter_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0xC0;
}

// The byte length of the UTF-8 letter at `i`, or 0 when none stands there (ASCII letters and
// anything above U+007F that is not punctuation of the General Punctuation block count).
std::size_t letter_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_letter_start(c) ? 1 : 0;
    if (c < 0xC0) return 0;
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + n > s.size()) return 0;
    // U+00A0–U+00BF (no-break space, soft hyphen, signs) and U+2000–U+206F (spaces, dashes,
    // quotes) end a word.
    if (c == 0xC2) return 0;
    if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) return 0;
    if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x81) return 0;
    if (c == 0xC3 && (static_cast<unsigned char>(s[i + 1]) == 0x97 ||
                      static_cast<unsigned char>(s[i + 1]) == 0xB7))
        return 0;  // × and ÷
    return n;
}

void hyphenate_word(HyphenDict* dict, std::string_view word, std::string& out) {
    if (word.size() < MIN_WORD || word.size() > MAX_WORD) {
        out += word;
        return;
    }
    std::string low = lower_word(word);
    std::vector<char> hyphens(low.size() + 5, '0');
    char** rep = nullptr;
    int* pos = nullptr;
    int* cut = nullptr;
    int failed = hnj_hyphen_hyphenate3(dict, low.c_str(), int(low.size()), hyphens.data(), nullptr,
                                       &rep, &pos, &cut, 2, 3, 2, 2);
    for (std::size_t i = 0; i < word.size(); ++i) {
        out += word[i];
        bool point = !failed && (hyphens[i] & 1) && i + 1 < word.size() && !(rep && rep[i]);
        // Never inside a multi-byte letter.
        if (point && (static_cast<unsigned char>(word[i + 1]) & 0xC0) != 0x80) out += "&shy;";
    }
    if (rep) {
        for (std::size_t i = 0; i < low.size(); ++i) std::free(rep[i]);
        std::free(rep);
    }
    std::free(pos);
    std::free(cut);
}

void hyphenate_text(HyphenDict* dict, std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            // An entity or character reference stays whole and ends a word.
            std::size_t semi = text.find(';', i);
            std::size_t end = semi == std::string_view::npos || semi - i > 32 ? i + 1 : semi + 1;
            out += text.substr(i, end - i);
            i = end;
            continue;
        }
        std::size_t n = letter_at(text, i);
        if (!n) {
            out += text[i++];
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && (n = letter_at(text, i))) i += n;
        hyphenate_word(dict, text.substr(start, i - start), out);
    }
}

bool skipped(std::string_view name) {
    for (std::string_view s : {"pre", "code", "kbd", "samp", "script", "style", "math", "svg",
                               "textarea", "title", "var"})
        if (name == s) return true;
    return false;
}

bool is_void(std::string_view name) {
    for (std::string_view s : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                               "meta", "source", "track", "wbr"})
        if (name == s) return true;
    return false;
}

// The value of a lang attribute in a start tag, empty when it has none.
std::string lang_of(std::string_view tag) {
    std::size_t at = 0;
    while ((at = tag.find("lang", at)) != std::string_view::npos) {
        bool starts = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n');
        std::size_t eq = at + 4;
        while (eq < tag.size() && tag[eq] == ' ') ++eq;
        if (!starts || eq >= tag.size() || tag[eq] != '=') {
            at += 4;
            continue;
        }
        std::size_t v = eq + 1;
        while (v < tag.size() && tag[v] == ' ') ++v;
        if (v >= tag.size()) return {};
        char q = tag[v];
        std::size_t end = q == '"' || q == '\'' ? tag.find(q, v + 1) : tag.find_first_of(" >/", v);
        if (q == '"' || q == '\'') ++v;
        if (end == std::string_view::npos) end = tag.size();
        return std::string(tag.substr(v, end - v));
    }
    return {};
}

struct Open {
    std::string name;
    std::string lang;
    bool skip;   // code, formulas and the like: never hyphenated
    bool prose;  // inside a paragraph, the only text the book's style hyphenates
};

}  // namespace

std::string hyphenate_html(std::string_view html, std::string_view lang,
                           const fs::path& dictionaries) {
    Dictionaries dicts(dictionaries);
    std::vector<Open> open;
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t lt = html.find('<', i);
        std::string_view text =
            html.substr(i, (lt == std::string_view::npos ? html.size() : lt) - i);
        if (!text.empty()) {
            bool skip = open.empty() || open.back().skip || !open.back().prose;
            std::string in = open.empty() ? std::string(lang) : open.back().lang;
            HyphenDict* dict = skip ? nullptr : dicts.find(in);
            if (dict)
                hyphenate_text(dict, text, out);
            else
                out += text;
        }
        if (lt == std::string_view::npos) break;
        // A comment or a declaration is copied as it stands.
        if (html.substr(lt, 4) == "<!--") {
            std::size_t end = html.find("-->", lt + 4);
            end = end == std::string_view::npos ? html.size() : end + 3;
            out += html.substr(lt, end - lt);
            i = end;
            continue;
        }
        std::size_t gt = html.find('>', lt);
        std::size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
        std::string_view tag = html.substr(lt, end - lt);
        out += tag;
        i = end;
        bool closing = tag.size() > 1 && tag[1] == '/';
        std::size_t n0 = closing ? 2 : 1, n1 = n0;
        while (n1 < tag.size() &&
               (std::isalnum(static_cast<unsigned char>(tag[n1])) || tag[n1] == '-'))
            ++n1;
        std::string name = lower_word(tag.substr(n0, n1 - n0));
        if (name.empty()) continue;
        if (closing) {
            for (std::size_t k = open.size(); k-- > 0;)
                if (open[k].name == name) {
                    open.resize(k);
                    break;
                }
            continue;
        }
        if (is_void(name) || (tag.size() > 2 && tag[tag.size() - 2] == '/')) continue;
        Open o{name, open.empty() ? std::string(lang) : open.back().lang,
               skipped(name) || (!open.empty() && open.back().skip),
               name == "p" || (!open.empty() && open.back().prose)};
        if (std::string l = lang_of(tag); !l.empty()) o.lang = l;
        open.push_back(std::move(o));
        // Raw text elements end only at their own closing tag.
        if (name == "script" || name == "style" || name == "textarea" || name == "title") {
            std::size_t close = i;
            while ((close = html.find("</", close)) != std::string_view::npos &&
                   lower_word(html.substr(close + 2, name.size())) != name)
                close += 2;
            std::size_t stop = close == std::string_view::npos ? html.size() : close;
            out += html.substr(i, stop - i);
            i = stop;
        }
    }
    return out;
}

}  // namespace lumarel
