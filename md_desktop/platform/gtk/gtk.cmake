# GTK dialogs on the main window (GtkPlatform), for the desktop program and its GUI tests.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

add_library(lumarel_gtk_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gtk_platform.cpp ${CMAKE_CURRENT_LIST_DIR}/gtk_platform.h)
lumarel_defaults(lumarel_gtk_platform)
target_include_directories(lumarel_gtk_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lumarel_gtk_platform PUBLIC lumarel_platform PkgConfig::GTK3)
