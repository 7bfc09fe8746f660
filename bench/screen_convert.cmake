if(TARGET tiralo_capture_screen_x11)
  add_executable(screen_convert_bench ${CMAKE_CURRENT_LIST_DIR}/screen_convert_bench.cpp)
  target_include_directories(screen_convert_bench PRIVATE ${TIRALO_LIBYUV_INCLUDE})
  target_link_libraries(screen_convert_bench PRIVATE tiralo_capture_screen_x11 ${TIRALO_LIBYUV}
    benchmark::benchmark Threads::Threads)
endif()
