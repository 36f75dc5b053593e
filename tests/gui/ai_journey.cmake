# The AI commands in the real window (working state, cancel, a late answer), on its own X server.
lumarel_gtest(ai_journey SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_journey.cpp
  LIBS lumarel_window lumarel_gui_support lumarel_standin LABELS "desktop;gui")
set_tests_properties(ai_journey PROPERTIES DISABLED TRUE)
add_test(NAME gui_ai_journey COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_gui.sh $<TARGET_FILE:ai_journey>)
set_tests_properties(gui_ai_journey PROPERTIES LABELS "desktop;gui" TIMEOUT 600
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
