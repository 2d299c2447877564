# The floor program of the window benchmark (bench/window_bench.sh runs it beside the program).
pkg_check_modules(WINDOW_FLOOR REQUIRED IMPORTED_TARGET gtk4 webkitgtk-6.0)
add_executable(window_floor window_floor.cpp)
target_link_libraries(window_floor PRIVATE PkgConfig::WINDOW_FLOOR)
