# The desktop program: start-up decisions (display-free, unit-tested), the window, the executable
# and its installation.
add_library(lumarel_startup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp ${CMAKE_CURRENT_LIST_DIR}/startup.h)
lumarel_defaults(lumarel_startup)
target_include_directories(lumarel_startup PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lumarel_startup PUBLIC lumarel_core lumarel_page_file PRIVATE CLI11::CLI11)
target_compile_definitions(lumarel_startup PRIVATE LUMAREL_VERSION="${PROJECT_VERSION}")

add_library(lumarel_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp ${CMAKE_CURRENT_LIST_DIR}/window.h)
lumarel_defaults(lumarel_window)
target_link_libraries(lumarel_window PUBLIC lumarel_startup lumarel_gtk_platform)

add_executable(lumarel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
lumarel_defaults(lumarel)
target_link_libraries(lumarel PRIVATE lumarel_window)

install(TARGETS lumarel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
