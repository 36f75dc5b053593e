# Files changed by other programs, and a kill while typing, in the real window on its own X server.
lumarel_gtest(disk_journey SOURCES disk_journey.cpp LIBS lumarel_window lumarel_gui_support LABELS "desktop;gui")
target_compile_definitions(disk_journey PRIVATE LUMAREL_DESKTOP_EXE="$<TARGET_FILE:lumarel>")
add_dependencies(disk_journey lumarel)
set_tests_properties(disk_journey PROPERTIES DISABLED TRUE)
add_test(NAME gui_disk_journey COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_gui.sh $<TARGET_FILE:disk_journey>)
set_tests_properties(gui_disk_journey PROPERTIES LABELS "desktop;gui" TIMEOUT 900
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
