cmake_minimum_required(VERSION 3.25)
# Build-time step: writes page_assets.cpp holding BODY_HTML, APP_CSS, APP_JS and EDITOR_JS as
# byte arrays. APP_JS is DOMPurify's browser build, then the bundles (BUNDLES: built scripts
# separated by "|"), then the page scripts in their fixed order; EDITOR_JS is the editor's
# bundle (EDITOR_BUNDLE).
# Inputs: PAGE_DIR, PURIFY_JS, BUNDLES, EDITOR_BUNDLE, OUT.

set(_order state appearance tabs tree editor tabmenu ai settings boot)

file(READ "${PURIFY_JS}" _purify)
# The source-map comment names a file the page never ships.
string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*\n?$" "\n" _purify "${_purify}")
set(_js "'use strict';\n${_purify}\n")
string(REPLACE "|" ";" _bundle_list "${BUNDLES}")
foreach(_b ${_bundle_list})
  file(READ "${_b}" _src)
  get_filename_component(_bn "${_b}" NAME)
  string(APPEND _js "/* bundle ${_bn} */\n${_src}\n")
endforeach()

# Scripts outside the fixed list still get in, alphabetically, just before boot.js.
file(GLOB _all RELATIVE "${PAGE_DIR}/js" "${PAGE_DIR}/js/*.js")
list(SORT _all)
set(_names "")
foreach(_n ${_order})
  if(_n STREQUAL "boot")
    foreach(_f ${_all})
      string(REGEX REPLACE "\\.js$" "" _stem "${_f}")
      if(NOT _stem IN_LIST _order)
        list(APPEND _names "${_stem}")
      endif()
    endforeach()
  endif()
  list(APPEND _names "${_n}")
endforeach()
foreach(_n ${_names})
  set(_p "${PAGE_DIR}/js/${_n}.js")
  if(EXISTS "${_p}")
    file(READ "${_p}" _src)
    string(APPEND _js "/* ${_n}.js */\n${_src}\n")
  endif()
endforeach()

# The concatenated script is also left beside the output, for reading in a debugger.
file(WRITE "${OUT}.js" "${_js}")

macro(_hex_of out file)
  file(READ "${file}" ${out} HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," ${out} "${${out}}")
endmacro()
_hex_of(_h "${PAGE_DIR}/index.html")
_hex_of(_c "${PAGE_DIR}/app.css")
_hex_of(_j "${OUT}.js")
_hex_of(_e "${EDITOR_BUNDLE}")

set(_cpp "// Generated from page/ at build time. Do not edit.\n#include \"page/page_assets.h\"\n\nnamespace {\n")
string(APPEND _cpp "const char kBody[] = {\n${_h}'\\0'};\n")
string(APPEND _cpp "const char kCss[] = {\n${_c}'\\0'};\n")
string(APPEND _cpp "const char kJs[] = {\n${_j}'\\0'};\n")
string(APPEND _cpp "const char kEditorJs[] = {\n${_e}'\\0'};\n")
string(APPEND _cpp "}  // namespace\n\nnamespace lumarel::page {\n")
string(APPEND _cpp "std::string_view BODY_HTML() { return {kBody, sizeof kBody - 1}; }\n")
string(APPEND _cpp "std::string_view APP_CSS() { return {kCss, sizeof kCss - 1}; }\n")
string(APPEND _cpp "std::string_view APP_JS() { return {kJs, sizeof kJs - 1}; }\n")
string(APPEND _cpp "std::string_view EDITOR_JS() { return {kEditorJs, sizeof kEditorJs - 1}; }\n")
string(APPEND _cpp "}  // namespace lumarel::page\n")

file(WRITE "${OUT}" "${_cpp}")
