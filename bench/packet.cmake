add_executable(packet_bench ${CMAKE_CURRENT_LIST_DIR}/packet_bench.cpp)
target_link_libraries(packet_bench PRIVATE tiralo_packet benchmark::benchmark Threads::Threads)
