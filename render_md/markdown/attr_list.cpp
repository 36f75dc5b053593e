/*
 * Scans attribute lists and merges them into an existing set. One cursor walks over tokens
 * separated by spaces or tabs; each token either completes and moves the cursor on or makes the
 * whole list invalid. Results gather in a local set that is merged only after the closing brace,
 * which keeps the target unchanged by a failed scan. The block parser uses the merge on its own as
 * well, to move a paragraph's attributes to the block that holds it.
 */
#include "render_md/markdown/attr_list.h"

#include <string>

namespace lumarel::md {

namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '.';
}

// An id stops at a dot, and the separator check then refuses the list, so {#a.b} is not valid.
bool id_char(char c) {
    return name_char(c) && c != '.';
}

bool is_punct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

bool key_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

// For {: #top .big k="a\"b"} this gives the id top, the class big and k with the value a"b, and
// returns 22.
std::size_t parse_attr_list(std::string_view s, Attrs& out) {
    if (s.empty() || s[0] != '{') return 0;
    std::size_t i = 1;
    if (i < s.size() && s[i] == ':') ++i;
    Attrs got;
    bool any = false;
    // A class value is split at spaces and empty parts are skipped. A repeated key keeps its first
    // position and takes the last value.
    auto set_pair = [&](std::string key, std::string value) {
        if (key == "id") {
            got.id = std::move(value);
            return;
        }
        if (key == "class") {
            std::size_t p = 0;
            while (p < value.size()) {
                std::size_t q = value.find(' ', p);
                if (q == std::string::npos) q = value.size();
                if (q > p) got.classes.emplace_back(value.substr(p, q - p));
                p = q + 1;
            }
            return;
        }
        for (auto& kv : got.pairs)
            if (kv.first == key) {
                kv.second = std::move(value);
                return;
            }
        got.pairs.emplace_back(std::move(key), std::move(value));
    };
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] == '\n' || s[i] == '\r') return 0;
        char c = s[i];
        if (c == '}') {
            // Braces with nothing in them, {} or {:}, are ordinary text.
            if (!any) return 0;
            break;
        }
        if (c == '#' || c == '.') {
            std::size_t j = i + 1;
            while (j < s.size() && (c == '#' ? id_char(s[j]) : name_char(s[j]) && s[j] != '.')) ++j;
            if (j == i + 1) return 0;
            std::string v(s.substr(i + 1, j - i - 1));
            if (c == '#')
                got.id = std::move(v);
            else
                got.classes.push_back(std::move(v));
            i = j;
        } else if (key_start(c)) {
            // keys are XML names without a namespace prefix, so XHTML output stays well-formed
            std::size_t j = i;
            while (j < s.size() && name_char(s[j]) && s[j] != ':') ++j;
            std::string key(s.substr(i, j - i));
            if (j >= s.size() || s[j] != '=') {
                // a bare word is a boolean attribute: `{: hidden}` gives hidden="hidden"
                std::string value = key;
                set_pair(std::move(key), std::move(value));
                i = j;
                any = true;
                // The continue below skips the separator check at the end of the loop, so it is
                // made here too.
                if (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '}') return 0;
                continue;
            }
            ++j;
            std::string value;
            if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
                // a backslash escapes punctuation, the quote included
                char q = s[j];
                std::size_t e = j + 1;
                for (; e < s.size() && s[e] != q && s[e] != '\n'; ++e) {
                    if (s[e] == '\\' && e + 1 < s.size() && is_punct(s[e + 1])) ++e;
                    value += s[e];
                }
                if (e >= s.size() || s[e] != q) return 0;
                j = e + 1;
            } else {
                std::size_t e = j;
                while (e < s.size() && s[e] != ' ' && s[e] != '\t' && s[e] != '}' && s[e] != '\n' &&
                       s[e] != '"' && s[e] != '\'' && s[e] != '<' && s[e] != '>' && s[e] != '=' &&
                       s[e] != '`')
                    ++e;
                // k= without a value is refused, while k="" is accepted with an empty one.
                if (e == j) return 0;
                value.assign(s.substr(j, e - j));
                j = e;
            }
            set_pair(std::move(key), std::move(value));
            i = j;
        } else {
            return 0;
        }
        any = true;
        // tokens must be separated by white space or end at the brace
        if (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '}') return 0;
    }
    merge_attrs(out, std::move(got));
    return i + 1;
}

// An empty id in got leaves the existing one in place. Classes are appended without a check for
// duplicates, and pairs with a new key keep the order in which they came.
void merge_attrs(Attrs& out, Attrs&& got) {
    if (!got.id.empty()) out.id = std::move(got.id);
    for (auto& c : got.classes) out.classes.push_back(std::move(c));
    for (auto& kv : got.pairs) {
        bool found = false;
        for (auto& o : out.pairs)
            if (o.first == kv.first) {
                o.second = std::move(kv.second);
                found = true;
                break;
            }
        if (!found) out.pairs.push_back(std::move(kv));
    }
}

}  // namespace lumarel::md
