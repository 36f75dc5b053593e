cmake_minimum_required(VERSION 3.25)
# Build-time step: writes OUT, a C++ file defining `std::string_view NAME()` in lumarel::math
# that holds the bytes of IN (an installed npm file).
file(READ "${IN}" _h HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _h "${_h}")
file(WRITE "${OUT}" "// Generated at build time from ${IN}. Do not edit.\n#include <string_view>\n\nnamespace {\nconst char kData[] = {\n${_h}'\\0'};\n}  // namespace\n\nnamespace lumarel::math {\nstd::string_view ${NAME}() { return {kData, sizeof kData - 1}; }\n}  // namespace lumarel::math\n")
