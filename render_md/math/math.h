// TeX formulas to MathML, and the stylesheet and faces the MathML is shown with.
#pragma once

#include <string>
#include <string_view>

namespace lumarel::math {

// The MathML of one formula (a <math> element in the MathML namespace, well-formed XML). A TeX
// error gives the source in <span class="math-error"> with the error as its title. Results are
// cached by source, so rendering a document again costs a lookup per unchanged formula. Safe to
// call from any thread; formulas are rendered one at a time by one JavaScript engine.
std::string render_tex(std::string_view tex, bool display);

// Rules for the MathML (Temml's stylesheet, its script face embedded, the math face chosen).
const std::string& MATH_CSS();
// @font-face of the math face with the font file embedded, for pages that must work offline;
// empty when the font is not installed.
const std::string& MATH_FONT_CSS();

}  // namespace lumarel::math
