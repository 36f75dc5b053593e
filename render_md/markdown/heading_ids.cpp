// Heading ids: a slug of the heading's text, unique within the document.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "render_md/markdown/fold_table.h"
#include "render_md/markdown/markdown.h"

namespace lumarel::md {

namespace {

// Decodes one UTF-8 sequence (the input is valid UTF-8).
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. Index i
    // must be inside s and on a lead byte, which holds as long as each call leaves it just past a
    // whole sequence.
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

const char* folded(std::uint32_t cp) {
    const fold::Fold* end = fold::table + fold::table_size;
    // The binary search needs fold::table sorted by ascending cp; an unsorted table would silently
    // miss entries.
    const fold::Fold* f = std::lower_bound(
        fold::table, end, cp, [](const fold::Fold& a, std::uint32_t b) { return a.cp < b; });
    return f != end && f->cp == cp ? f->ascii : nullptr;
}

}  // namespace

std::string slugify(std::string_view text) {
    // fold to ASCII, keeping word characters, white space and hyphens
    std::string kept;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = next_cp(text, i);
        // Stays empty for a non-ASCII character without a folding, so that character vanishes from
        // the slug.
        std::string_view part;
        char one;
        if (cp < 0x80) {
            one = static_cast<char>(cp);
            part = std::string_view(&one, 1);
        } else if (const char* f = folded(cp)) {
            part = f;
        }
        for (char c : part) {
            bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_';
            bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
            if (word || space || c == '-')
                kept += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
    }
    auto is_ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // Only white space is trimmed, not hyphens: "- Hello, World" keeps "- hello world" and yields
    // "-hello-world".
    std::size_t a = 0, z = kept.size();
    while (a < z && is_ws(kept[a])) ++a;
    while (z > a && is_ws(kept[z - 1])) --z;
    std::string slug;
    bool in_run = false;
    for (std::size_t i = a; i < z; ++i) {
        char c = kept[i];
        if (c == '-' || is_ws(c)) {
            if (!in_run) slug += '-';
            in_run = true;
        } else {
            slug += c;
            in_run = false;
        }
    }
    return slug;
}

// An id already set is kept and not added to used here, so the caller's set has to hold it if
// generated ids are to avoid it.
void assign_heading_ids(Document& doc, const std::vector<Node*>& headings,
                        std::unordered_set<std::string> used) {
    std::unordered_map<std::string, int> next_suffix;  // keeps many repeats linear
    for (Node* h : headings) {
        if (h->attrs() && !h->attrs()->id.empty()) continue;
        std::string id = slugify(plain_text(h));
        // A second "Intro" finds "intro" taken and becomes "intro_1", a third "intro_2"; a heading
        // with an empty slug becomes "_1". The loop tests each candidate too, since a heading may
        // itself be called "intro_1".
        if (id.empty() || used.count(id)) {
            // `base_N`, counting on from the first free N
            std::string base = id;
            int& k = next_suffix[base];
            do {
                id = base + '_' + std::to_string(++k);
            } while (used.count(id));
        }
        used.insert(id);
        doc.attributes(h).id = std::move(id);
    }
}

}  // namespace lumarel::md
