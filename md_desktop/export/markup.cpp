/*
 * Gives exports text-level tools for HTML fragments: finding and replacing attribute values,
 * turning written references into plain text and back into URL paths, and saving and opening the
 * result. rewrite_tags scans a fragment without building a tree and hands each match to a callback
 * as views into the input; the callback can pass that Tag to with_value to get the tag back with a
 * new value. Nothing is kept between calls. A failed write throws, while a failed open comes back
 * as JSON.
 */
#include "md_desktop/export/markup.h"

#include <stdexcept>

#include "platform/files.h"
#include "platform/paths.h"
#include "render_md/markdown/inline_text.h"

namespace lumarel::exporting {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// -1 marks a character that is no hex digit, so decode_reference can test both digits before it
// combines them.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The colon is part of each prefix, so a relative name such as "http-notes.png" does not count as
// a scheme.
bool has_remote_scheme(std::string_view src, bool file) {
    return starts_with_ci(src, "http:") || starts_with_ci(src, "https:") ||
           starts_with_ci(src, "data:") || (file && starts_with_ci(src, "file:"));
}

std::string percent_encode_path(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Bytes are read as unsigned because a negative char would index before the start of `hex`.
    // "é" in UTF-8 is C3 A9 and becomes "%C3%A9". A '%' is encoded too, as "%25", so text that is
    // already encoded gets encoded twice.
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string unescape_html(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            if (std::size_t n = md::text::decode_entity(s, i, out)) {
                // The loop adds the last step itself, hence n - 1. The scan goes on behind the
                // reference, so decoded text is not decoded again: "&amp;lt;" gives "&lt;".
                i += n - 1;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string decode_reference(std::string_view s) {
    std::string text = unescape_html(s), out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it stays as it is. Each escape is decoded once:
        // "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string mark_dropcap(std::string fragment) {
    if (fragment.rfind("<p>", 0) == 0) fragment.replace(0, 3, "<p class=\"dropcap\">");
    return fragment;
}

// `pos` is where the search goes on and `done` is the end of the input already copied out. Text
// between replaced tags is copied in one piece when the next replacement, or the end, is reached.
std::string rewrite_tags(std::string_view html, std::string_view name, std::string_view attr,
                         const std::function<std::string(const Tag&)>& fn) {
    std::string out;
    out.reserve(html.size());
    std::size_t done = 0, pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        std::size_t i = pos + 1;
        // The character after the name must end it, so "img" does not match "<imgx". The
        // comparison is case-sensitive, and end tags fail it because of their '/'.
        if (html.substr(i, name.size()) != name || i + name.size() >= html.size() ||
            !(is_space(html[i + name.size()]) || html[i + name.size()] == '/' ||
              html[i + name.size()] == '>')) {
            pos = i;
            continue;
        }
        i += name.size();
        std::string_view found;
        bool closed = false;
        // Attributes: name, optional = and a value in double, single or no quotes.
        while (i < html.size()) {
            while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
            if (i >= html.size()) break;
            if (html[i] == '>') {
                closed = true;
                break;
            }
            std::size_t n0 = i;
            while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
                   html[i] != '/')
                ++i;
            std::string_view aname = html.substr(n0, i - n0);
            if (i < html.size() && html[i] == '=') {
                ++i;
                char q = i < html.size() ? html[i] : 0;
                std::size_t v0, v1;
                if (q == '"' || q == '\'') {
                    v0 = i + 1;
                    // Jumping to the closing quote keeps a '>' inside a value from ending the tag.
                    v1 = html.find(q, v0);
                    if (v1 == std::string_view::npos) break;
                    i = v1 + 1;
                } else {
                    v0 = i;
                    while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
                    v1 = i;
                }
                // The first non-empty match wins. Values in single quotes or none are stepped over
                // but not reported.
                if (q == '"' && aname == attr && v1 > v0 && found.empty())
                    found = html.substr(v0, v1 - v0);
            }
        }
        // An unfinished tag ends the scan; since `done` has not moved past it, the tag and all
        // that follows are copied unchanged.
        if (!closed) break;
        std::size_t end = i + 1;
        if (!found.empty()) {
            out.append(html.substr(done, pos - done));
            out += fn(Tag{html.substr(pos, end - pos), found});
            done = end;
        }
        pos = end;
    }
    out.append(html.substr(done));
    return out;
}

std::string with_value(const Tag& tag, std::string_view value) {
    // The value's offset comes from the distance between the two views' pointers, which is why
    // both must lie in the same buffer.
    std::size_t at = static_cast<std::size_t>(tag.value.data() - tag.text.data());
    std::string out(tag.text.substr(0, at));
    out += value;
    out += tag.text.substr(at + tag.value.size());
    return out;
}

void write_file(const std::filesystem::path& p, std::string_view bytes, bool private_file) {
    if (private_file) {
        // The folder is made private before the file is written into it.
        if (std::string err = platform::ensure_private_dir(p.parent_path()); !err.empty())
            throw std::runtime_error(p.parent_path().string() + ": " + err);
    }
    platform::WriteOptions opts;
    opts.private_file = private_file;
    if (std::string err = platform::write_file_atomic(p, bytes, opts); !err.empty())
        throw std::runtime_error(p.string() + ": " + err);
}

nlohmann::ordered_json open_result(platform::Platform& pf, const std::filesystem::path& p) {
    std::string err = pf.open_default(p.string());
    if (!err.empty()) return {{"ok", false}, {"error", err}};
    return {{"ok", true}, {"path", p.string()}};
}

}  // namespace lumarel::exporting
