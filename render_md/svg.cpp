// clean_svg: drawings from the page are checked again before an export embeds them.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <vector>

#include "render_md/render.h"

namespace lumarel {

namespace {

constexpr const char* SVG_NS = "http://www.w3.org/2000/svg";

bool is_svg(const xmlNode* n) {
    return n->ns && n->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(n->ns->href), SVG_NS) == 0;
}

bool named(const xmlChar* name, const char* what) {
    return name && xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(what)) == 0;
}

// Whether an attribute may stay: no event handler, links only within the drawing, no script
// address in a style.
bool keep_attribute(const xmlAttr* a) {
    const xmlChar* name = a->name;
    if (!name || xmlStrncasecmp(name, reinterpret_cast<const xmlChar*>("on"), 2) == 0) return false;
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    std::string v = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    std::string squeezed;
    for (char c : v)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (named(name, "href")) return !v.empty() && v[0] == '#';
    // the diagram library's ARIA roles ("graphics-document document") are not valid in books
    if (named(name, "role") || named(name, "aria-roledescription")) return false;
    if (named(name, "name")) return false;  // the library's element labels; not SVG
    return squeezed.find("javascript:") == std::string::npos;
}

void clean(xmlNode* node) {
    std::vector<xmlNode*> drop;
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && is_svg(c) && named(c->name, "a")) {
            // a link goes, what it shows stays (cleaned first: the loop has passed it)
            clean(c);
            while (xmlNode* k = c->children) {
                xmlUnlinkNode(k);
                xmlAddPrevSibling(c, k);
            }
            drop.push_back(c);
            continue;
        }
        if (c->type == XML_ELEMENT_NODE) {
            if (!is_svg(c) || named(c->name, "script") || named(c->name, "foreignObject")) {
                drop.push_back(c);
                continue;
            }
            std::vector<xmlAttr*> bad;
            for (xmlAttr* a = c->properties; a; a = a->next)
                if (!keep_attribute(a)) bad.push_back(a);
            for (xmlAttr* a : bad) xmlRemoveProp(a);
            // a rectangle the library sizes later may have no size yet: zero, as drawn
            if (named(c->name, "rect"))
                for (const char* dim : {"width", "height"})
                    if (!xmlHasProp(c, reinterpret_cast<const xmlChar*>(dim)))
                        xmlSetProp(c, reinterpret_cast<const xmlChar*>(dim),
                                   reinterpret_cast<const xmlChar*>("0"));
            clean(c);
        } else if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) {
            drop.push_back(c);  // comments, processing instructions, entity references
        }
    }
    for (xmlNode* c : drop) {
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
}

}  // namespace

std::optional<std::string> clean_svg(std::string_view svg) {
    if (svg.empty() || svg.size() > 16u * 1024 * 1024) return std::nullopt;
    // no entity expansion, no network, no document type (entities would come from it)
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "drawing.svg", "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (!doc || doc->intSubset) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !is_svg(root) || !named(root->name, "svg")) return std::nullopt;
    std::vector<xmlAttr*> bad;
    for (xmlAttr* a = root->properties; a; a = a->next)
        if (!keep_attribute(a)) bad.push_back(a);
    for (xmlAttr* a : bad) xmlRemoveProp(a);
    clean(root);
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), &xmlBufferFree);
    if (!buf || xmlNodeDump(buf.get(), doc.get(), root, 0, 0) < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                       static_cast<std::size_t>(xmlBufferLength(buf.get())));
}

}  // namespace lumarel
