// The font families this machine has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumarel::platform {

// A CSS font-family list cut to what this machine can show: a family that is installed stays,
// one that the font configuration strongly aliases to an installed family (Helvetica to Nimbus
// Sans, say) becomes that family, generic names (serif, monospace, system-ui, ...) and the
// page's own faces (`own`, its @font-face families) stay, and the rest goes. Families are
// written in double quotes. The web view looks every family of a list up once per size and
// weight it lays text out in, and a family the machine lacks is the slow case.
std::string fit_font_stack(std::string_view stack, const std::vector<std::string>& own);

}  // namespace lumarel::platform
