// The book stylesheet: embedded fonts, reading theme and code colours.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumarel {

// @font-face rules with the Vollkorn faces as Base64 data URLs (missing files skipped).
const std::string& FONT_CSS();

// FONT_CSS, a line feed, the theme rules, a line feed, the highlight rules, a line feed, the math
// rules. Built once per process.
const std::string& CSS();

// The theme and highlight rules for a document view inside a shadow root: the host element
// stands for the body (`body` becomes `:host`, `body.x` becomes `:host(.x)`, so the host carries
// the body's classes). No font faces: those stay in the page, where shadow trees find them.
const std::string& VIEW_CSS();

namespace theme {

// The custom properties and reading rules, one rule per line.
const std::string& THEME_CSS();

// The font-family lists of the custom properties --serif, --sans and --mono, as (name, value).
std::vector<std::pair<std::string, std::string>> font_stacks();

// The families the four faces are known by (@font-face font-family), each once.
std::vector<std::string> face_families();

// Font folder: resources/fonts/vollkorn when it exists, else the system folder fixed at build time.
std::filesystem::path font_dir();

// The `src` value of a face's rule for its file, or nullopt to leave the face out.
using FaceSource = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

// One font-face rule for each of the four faces in `dir`, in their fixed order, joined by line
// feeds, with `source` giving each rule's source and `display` its font-display.
std::string font_face_rules(const std::filesystem::path& dir, const FaceSource& source,
                            std::string_view display);

// The font-face rules for the four faces found in `dir`, embedded as Base64 data URLs. FONT_CSS()
// is this for font_dir(); tests point it at another folder.
std::string font_face_css(const std::filesystem::path& dir);

// `font_css`, a line feed, THEME_CSS(), a line feed, the highlight rules, a line feed, the math
// rules: CSS() for FONT_CSS().
std::string compose_css(std::string_view font_css);

// `css` with every `body` selector rewritten for a shadow root, as VIEW_CSS() describes.
std::string host_selectors(std::string_view css);

}  // namespace theme
}  // namespace lumarel
