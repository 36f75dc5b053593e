# Big documents (5 MB and 50 MB) in the real window, on its own X server.
lumarel_gtest(big_documents SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_documents.cpp
  LIBS lumarel_window lumarel_gui_support LABELS "desktop;gui")
set_tests_properties(big_documents PROPERTIES DISABLED TRUE)
add_test(NAME gui_big_documents COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_gui.sh $<TARGET_FILE:big_documents>)
set_tests_properties(gui_big_documents PROPERTIES LABELS "desktop;gui" TIMEOUT 600
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
