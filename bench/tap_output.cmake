add_executable(tap_output_bench ${CMAKE_CURRENT_LIST_DIR}/tap_output_bench.cpp)
target_link_libraries(tap_output_bench PRIVATE tiralo_tap_output benchmark::benchmark Threads::Threads)
