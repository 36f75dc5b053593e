# A new user's whole first session and a restart, in the real window on its own X server.
# LUMAREL_SHOTS_DIR, when set in the environment, receives screenshots of the window.
lumarel_gtest(journey_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/journey_test.cpp
  LIBS lumarel_window lumarel_gui_support LABELS "desktop;gui")
set_tests_properties(journey_test PROPERTIES DISABLED TRUE)
add_test(NAME gui_journey COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_gui.sh $<TARGET_FILE:journey_test>)
set_tests_properties(gui_journey PROPERTIES LABELS "desktop;gui" TIMEOUT 600
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
