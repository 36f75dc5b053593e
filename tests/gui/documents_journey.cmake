# The documents journey (tree, tabs, editor, preview, links) in the real window, on its own X server.
lumarel_gtest(documents_journey SOURCES documents_journey.cpp LIBS lumarel_window lumarel_gui_support LABELS "desktop;gui")
set_tests_properties(documents_journey PROPERTIES DISABLED TRUE)
add_test(NAME gui_documents_journey COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_gui.sh $<TARGET_FILE:documents_journey>)
set_tests_properties(gui_documents_journey PROPERTIES LABELS "desktop;gui" TIMEOUT 600
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
