// Placeholder until the stylesheet lands.
#include "render_md/theme/theme.h"

namespace lumarel {

const std::string& FONT_CSS() {
    static const std::string s;
    return s;
}

const std::string& CSS() {
    static const std::string s = FONT_CSS() + "\n\n";
    return s;
}

}  // namespace lumarel
