# tiralo-input-inject on a private Xvfb: commands per second and move-to-motion delay,
# beside xdotool. Run it with bench/run-input-inject-x11.
if(TARGET tiralo-input-inject)
  add_executable(input_inject_x11_bench ${CMAKE_CURRENT_LIST_DIR}/input_inject_x11.cpp)
  target_link_libraries(input_inject_x11_bench PRIVATE tiralo_child_process
    tiralo_x11_test_support PkgConfig::XTST Threads::Threads)
  target_compile_definitions(input_inject_x11_bench PRIVATE TIRALO_BIN_DIR="${TIRALO_BIN_DIR}")
  add_dependencies(input_inject_x11_bench tiralo-input-inject)
endif()
