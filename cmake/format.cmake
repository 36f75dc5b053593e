# Runs clang-format over the project's C++ sources (render_md, md_desktop, page, tests, bench).
# MODE=fix rewrites them in place; MODE=check fails listing each file that is not formatted.
file(GLOB_RECURSE _files
  "${SRC}/render_md/*.cpp" "${SRC}/render_md/*.h"
  "${SRC}/md_desktop/*.cpp" "${SRC}/md_desktop/*.h"
  "${SRC}/tests/*.cpp" "${SRC}/tests/*.h"
  "${SRC}/bench/*.cpp" "${SRC}/bench/*.h" "${SRC}/page/*.h")
if(MODE STREQUAL "fix")
  execute_process(COMMAND ${CLANG_FORMAT} -i ${_files} COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()
set(_bad "")
foreach(f ${_files})
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror "${f}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    file(RELATIVE_PATH rel "${SRC}" "${f}")
    list(APPEND _bad "${rel}")
  endif()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _list)
  message(FATAL_ERROR "not formatted (run: cmake --build <build dir> --target format):\n  ${_list}")
endif()
