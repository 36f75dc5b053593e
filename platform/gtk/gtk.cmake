# The GTK desktop: dialogs (GtkPlatform) and the WebKitGTK window, for the desktop program and
# its GUI tests.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

add_library(lumarel_gtk_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gtk_platform.cpp ${CMAKE_CURRENT_LIST_DIR}/gtk_platform.h
  ${CMAKE_CURRENT_LIST_DIR}/gtk_window.cpp ${CMAKE_CURRENT_LIST_DIR}/gtk_window.h)
lumarel_defaults(lumarel_gtk_platform)
target_include_directories(lumarel_gtk_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lumarel_gtk_platform PUBLIC lumarel_platform PkgConfig::GTK3 PkgConfig::WEBKIT)
