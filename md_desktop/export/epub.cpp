// EPUB 3 export: one chapter, its local images, a flat table of contents.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "md_desktop/export/export.h"
#include "md_desktop/export/markup.h"
#include "platform/files.h"
#include "render_md/common/common.h"
#include "render_md/render.h"
#include "render_md/theme/theme.h"

namespace fs = std::filesystem;

namespace lumarel {

using namespace exporting;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Skips an XML prolog: declaration, processing instructions, comments, a document type.
std::string_view after_prolog(std::string_view s) {
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    for (;;) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        std::size_t end = std::string_view::npos;
        if (s.starts_with("<?"))
            end = s.find("?>"), end = end == std::string_view::npos ? end : end + 2;
        else if (s.starts_with("<!--"))
            end = s.find("-->"), end = end == std::string_view::npos ? end : end + 3;
        else if (s.starts_with("<!DOCTYPE") || s.starts_with("<!doctype")) {
            std::size_t gt = s.find('>'), open = s.find('[');
            if (open != std::string_view::npos && open < gt) gt = s.find("]>", open);
            end = gt == std::string_view::npos ? gt : s.find('>', gt) + 1;
        } else {
            return s;
        }
        if (end == std::string_view::npos) return {};
        s.remove_prefix(end);
    }
}

// The media type of an image EPUB reading systems must show (PNG, JPEG, GIF, WebP, SVG), told
// from the file's bytes; empty for anything else, whatever its name says.
std::string image_media_type(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    std::string_view root = after_prolog(b.substr(0, 1 << 16));
    if (root.size() > 4 && root.starts_with("<svg") &&
        (is_space(root[4]) || root[4] == '>' || root[4] == '/'))
        return "image/svg+xml";
    return {};
}

// The value of attribute `name` in a start tag, as written; empty when absent.
std::string attr_value(std::string_view tag, std::string_view name) {
    std::string result;
    rewrite_tags(tag, "img", name, [&](const Tag& t) {
        result = std::string(t.value);
        return std::string(t.text);
    });
    return result;
}

// An image the book cannot carry (remote or missing) is shown by its description instead, since
// a reading system has no way to fetch it and a reference out of the book makes it invalid.
std::string image_stand_in(const Tag& t) {
    return "<span class=\"img-alt\">" + attr_value(t.text, "alt") + "</span>";
}

// Entry names use only characters every reading system accepts in a URL unescaped.
std::string safe_name(const std::string& file) {
    std::string out;
    for (char c : file) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        out += ok ? c : '_';
    }
    return out.empty() || out[0] == '.' ? "image" + out : out;
}

struct Image {
    std::string entry;  // entry name in the book
    fs::path file;
    std::string media_type;
    std::string bytes;
};

struct ImageMap {
    std::vector<Image> entries;  // in the order met
    std::map<fs::path, std::string> by_file;
    std::set<std::string> names;

    // The entry name of a file: the same file always gets the same name; a different file with
    // a name already taken gets a numbered one. Empty when the file is no image the book may
    // carry (checked by its bytes: a key or a password file named as an image stays out).
    std::string add(const fs::path& file) {
        if (auto it = by_file.find(file); it != by_file.end()) return it->second;
        std::string bytes;
        if (platform::read_bytes(file, bytes) != 0) return {};
        std::string type = image_media_type(bytes);
        if (type.empty()) return {};
        fs::path base = safe_name(file.filename().string());
        // The entry's suffix says what the bytes are (a PNG named ".jpg" becomes ".png").
        std::string ext = base.extension().string();
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string want = type == "image/jpeg"      ? (ext == ".jpeg" ? ".jpeg" : ".jpg")
                           : type == "image/svg+xml" ? ".svg"
                                                     : "." + type.substr(6);
        if (ext != want) base.replace_extension(want);
        std::string name = "images/" + base.string();
        for (int n = 2; names.count(name); ++n)
            name = "images/" + base.stem().string() + "-" + std::to_string(n) +
                   base.extension().string();
        names.insert(name);
        by_file.emplace(file, name);
        entries.push_back({name, file, std::move(type), std::move(bytes)});
        return name;
    }
};

std::set<std::string> fragment_ids(const std::string& html) {
    std::set<std::string> ids;
    for (std::size_t p = html.find("id=\""); p != std::string::npos;
         p = html.find("id=\"", p + 4)) {
        if (p == 0 || !is_space(html[p - 1])) continue;
        std::size_t e = html.find('"', p + 4);
        if (e == std::string::npos) break;
        ids.insert(html.substr(p + 4, e - p - 4));
    }
    return ids;
}

bool has_scheme(std::string_view v) {
    std::size_t colon = v.find(':');
    return colon != std::string_view::npos && colon > 0 &&
           v.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
}

std::string rewrite_links(const std::string& html, const std::string& folder_url) {
    std::set<std::string> ids = fragment_ids(html);
    return rewrite_tags(html, "a", "href", [&](const Tag& t) {
        std::string v(t.value);
        if (v[0] == '#') {
            // A jump to nowhere would make the book invalid: it becomes a jump to the chapter.
            return ids.count(v.substr(1)) ? std::string(t.text) : with_value(t, "content.xhtml");
        }
        if (has_scheme(v)) return std::string(t.text);
        // A link to a neighbouring file points at it on disk; the book cannot hold it.
        return with_value(t, folder_url + "/" + v);
    });
}

void zip_check(zip_t* za, bool ok) {
    if (!ok) throw std::runtime_error(zip_strerror(za));
}

// True when the fragment, inside one element, is a well-formed XML document.
bool well_formed(const std::string& fragment) {
    std::string doc = "<div>" + fragment + "</div>";
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "utf-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = d != nullptr;
    xmlFreeDoc(d);
    return ok;
}

// Raw HTML typed into a document (a bare <br>, an unclosed <p>, &nbsp;) passes through the
// converter as typed and would make the book unreadable XML: such a fragment is read as HTML
// and written again as XML. A well-formed fragment is used unchanged.
std::string as_xhtml(const std::string& fragment) {
    if (well_formed(fragment)) return fragment;
    std::string doc =
        "<html><head><meta charset=\"utf-8\"></head><body>" + fragment + "</body></html>";
    htmlDocPtr d = htmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "utf-8",
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (!d) throw std::runtime_error("the document's HTML cannot be read");
    d->type = XML_DOCUMENT_NODE;  // serialise as XML: void elements self-closed
    std::string out;
    xmlNodePtr root = xmlDocGetRootElement(d);
    for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "body") != 0) continue;
        xmlBufferPtr buf = xmlBufferCreate();
        for (xmlNodePtr c = n->children; c; c = c->next) xmlNodeDump(buf, d, c, 0, 0);
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
        xmlBufferFree(buf);
    }
    xmlFreeDoc(d);
    return out;
}

std::time_t mtime_of(const fs::path& p) {
    platform::FileInfo info = platform::file_info(p);
    return info.exists ? static_cast<std::time_t>(info.mtime_sec) : std::time(nullptr);
}

}  // namespace

std::string _epub_title(const std::string& text, const std::string& path) {
    const std::size_t n = text.size();
    for (std::size_t p = 0; p < n; p = text.find('\n', p), p = p == std::string::npos ? n : p + 1) {
        if (text[p] != '#' || p + 1 >= n || !is_space(text[p + 1])) continue;
        std::size_t j = p + 1;
        while (j < n && is_space(text[j])) ++j;
        if (j >= n) break;  // only white space follows: no title text
        std::size_t e = text.find('\n', j);
        std::string title =
            trim(std::string_view(text).substr(j, e == std::string::npos ? n - j : e - j));
        if (!title.empty()) return title;
    }
    return _beside(path, "").filename().string();
}

std::string _nav_entries(const std::string& html) {
    std::string out;
    for (std::size_t p = html.find("<h"); p != std::string::npos; p = html.find("<h", p + 2)) {
        char level = p + 2 < html.size() ? html[p + 2] : 0;
        if (level < '1' || level > '3') continue;
        std::size_t i = p + 3;
        if (i >= html.size() || !is_space(html[i])) continue;
        while (i < html.size() && is_space(html[i])) ++i;
        if (html.compare(i, 4, "id=\"") != 0) continue;
        std::size_t id_end = html.find('"', i + 4);
        if (id_end == std::string::npos || html.compare(id_end, 2, "\">") != 0) continue;
        std::string id = html.substr(i + 4, id_end - i - 4);
        std::string close = std::string("</h") + level + ">";
        std::size_t body = id_end + 2, end = html.find(close, body);
        if (end == std::string::npos) continue;
        std::string visible;
        bool in_tag = false;
        for (std::size_t k = body; k < end; ++k) {
            if (html[k] == '<')
                in_tag = true;
            else if (html[k] == '>' && in_tag)
                in_tag = false;
            else if (!in_tag)
                visible += html[k];
        }
        std::string label = trim(unescape_html(visible));
        if (!label.empty())  // an entry without text is not allowed in a table of contents
            out += "<li><a href=\"content.xhtml#" + id + "\">" + html_escape(label) + "</a></li>";
        p = end;
    }
    return out.empty() ? "<li><a href=\"content.xhtml\">\xE2\x80\x94</a></li>" : out;
}

std::string _build_epub(const std::string& path, const std::string& text, const std::string& out,
                        const Diagrams& diagrams) {
    fs::path folder = fs::absolute(fs::path(path)).parent_path();
    std::string folder_url = _file_url(folder);
    if (folder_url.size() > 8 && folder_url.back() == '/') folder_url.pop_back();

    ImageMap images;
    std::string fragment =
        rewrite_tags(as_xhtml(render_xhtml(text, diagrams)), "img", "src", [&](const Tag& t) {
            if (starts_with_ci(t.value, "data:")) return std::string(t.text);
            if (has_remote_scheme(t.value, false)) return image_stand_in(t);
            std::string src(t.value);
            // file:///x/y names the absolute path /x/y.
            for (std::size_t k; (k = src.find("file:///")) != std::string::npos;)
                src.replace(k, 8, "/");
            src = decode_reference(src);
            fs::path file = src.size() && src[0] == '/' ? fs::path(src) : folder / src;
            std::error_code ec;
            if (src.empty() || platform::has_nul(src) || !fs::is_regular_file(file, ec))
                return image_stand_in(t);
            std::string entry = images.add(file.lexically_normal());
            return entry.empty() ? image_stand_in(t) : with_value(t, entry);
        });
    fragment = rewrite_links(fragment, folder_url);

    std::string title = html_escape(_epub_title(text, path));
    // EPUB 3 asks a content document to declare the MathML and SVG it holds.
    auto content_properties = [](const std::string& xhtml) {
        std::string props;
        if (xhtml.find("<math") != std::string::npos) props = "mathml";
        if (xhtml.find("<svg") != std::string::npos) props += props.empty() ? "svg" : " svg";
        return props.empty() ? props : " properties=\"" + props + "\"";
    };
    std::string css = CSS();
    if (const std::string& fonts = FONT_CSS(); !fonts.empty())
        for (std::size_t k; (k = css.find(fonts)) != std::string::npos;) css.erase(k, fonts.size());

    std::string container =
        "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
        "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
        "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
        "</rootfiles></container>";
    std::string opf =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package "
        "xmlns=\"http://www.idpf.org/2007/opf\" "
        "version=\"3.0\" unique-identifier=\"bookid\"><metadata "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"bookid\">lumarel-" +
        sha1_hex(path, 16) + "</dc:identifier><dc:title>" + title +
        "</dc:title><dc:language>en</dc:language><meta "
        "property=\"dcterms:modified\">2026-01-01T00:00:00Z</meta></metadata><manifest>"
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
        "properties=\"nav\"/>"
        "<item id=\"content\" href=\"content.xhtml\" media-type=\"application/xhtml+xml\"" +
        content_properties(fragment) +
        "/>"
        "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>";
    for (std::size_t k = 0; k < images.entries.size(); ++k)
        opf += "<item id=\"img" + std::to_string(k) + "\" href=\"" + images.entries[k].entry +
               "\" media-type=\"" + images.entries[k].media_type + "\"/>";
    opf += "</manifest><spine><itemref idref=\"content\"/></spine></package>";
    std::string nav =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html "
        "xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>" +
        title + "</title></head><body><nav epub:type=\"toc\"><h1>Contents</h1><ol>" +
        _nav_entries(fragment) + "</ol></nav></body></html>";
    std::string content =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html "
        "xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\"><head><title>" +
        title +
        "</title><link rel=\"stylesheet\" href=\"style.css\"/></head><body><main class=\"wrap\">" +
        fragment + "</main></body></html>";

    // Every entry's bytes are gathered before the archive is touched.
    std::deque<std::string> data = {"application/epub+zip", container, opf, nav, content, css};
    std::vector<std::pair<std::string, std::time_t>> names = {
        {"mimetype", 0},        {"META-INF/container.xml", 0}, {"OEBPS/content.opf", 0},
        {"OEBPS/nav.xhtml", 0}, {"OEBPS/content.xhtml", 0},    {"OEBPS/style.css", 0}};
    std::time_t now = std::time(nullptr);
    for (auto& n : names) n.second = now;
    for (auto& image : images.entries) {
        data.push_back(std::move(image.bytes));
        names.emplace_back("OEBPS/" + image.entry, mtime_of(image.file));
    }

    // The archive is made in a private temporary folder, then put at `out` by the one writer
    // (which replaces a link at the name and refuses a read-only book like the other exports),
    // so a failure part-way never leaves a broken book (nor removes an earlier one).
    fs::path work = platform::make_private_temp_dir("lumarel-epub-");
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{work};
    fs::path built = work / "book.epub";
    int err = 0;
    zip_t* za = zip_open(built.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = std::string(zip_error_strerror(&ze)) + ": " + out;
        zip_error_fini(&ze);
        throw std::runtime_error(msg);
    }
    try {
        for (std::size_t k = 0; k < names.size(); ++k) {
            zip_source_t* src = zip_source_buffer(za, data[k].data(), data[k].size(), 0);
            zip_check(za, src != nullptr);
            zip_int64_t idx = zip_file_add(za, names[k].first.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) zip_source_free(src);
            zip_check(za, idx >= 0);
            auto u = static_cast<zip_uint64_t>(idx);
            zip_check(za, zip_set_file_compression(za, u, k == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                                   0) == 0);
            zip_check(za, zip_file_set_mtime(za, u, names[k].second, 0) == 0);
        }
        if (zip_close(za) != 0) zip_check(za, false);
    } catch (...) {
        zip_discard(za);
        throw;
    }
    std::string book;
    if (int e = platform::read_bytes(built, book))
        throw std::runtime_error(built.string() + ": " + platform::error_text(e));
    write_file(out, book);
    return out;
}

json export_epub(const std::string& path, const std::string& text, platform::Platform& pf,
                 const Diagrams& diagrams) {
    try {
        fs::path out = _beside(path, ".epub");
        _build_epub(path, text, out.string(), diagrams);
        return open_result(pf, out);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

}  // namespace lumarel
