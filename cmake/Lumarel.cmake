# Shared build settings for every target of the project.

# lumarel_defaults(target): warnings, and the sanitizers when LUMAREL_SANITIZE is on.
function(lumarel_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(LUMAREL_SANITIZE)
    # No vptr check: libstdc++'s inline templates (shared_ptr's control block, say) are shared
    # with WebKitGTK, whose types' type information is hidden in its library, so the check
    # reports the library's own objects as having an invalid vptr.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# lumarel_gtest(name sources... LIBS libs...): a GoogleTest executable registered with CTest.
function(lumarel_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  lumarel_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    LUMAREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMAREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# LUMAREL_AREAS: when set (a list of folders such as "md_desktop/ai;tests/unit/ai"), only those
# areas are configured — handy while other areas are mid-edit. Empty: everything.
set(LUMAREL_AREAS "" CACHE STRING "Configure only these source folders (empty: all)")

# lumarel_area_wanted(<folder relative to the source root> <out-var>)
function(lumarel_area_wanted area out)
  if(NOT LUMAREL_AREAS)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(p ${LUMAREL_AREAS})
    string(FIND "${area}/" "${p}/" a)
    string(FIND "${p}/" "${area}/" b)
    if(a EQUAL 0 OR b EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()
