if(TARGET tiralo-vst3-host AND TARGET vst3_fixtures)
  if(NOT TARGET bench_echo)
    add_executable(bench_echo ${CMAKE_CURRENT_LIST_DIR}/bench_echo.cpp)
  endif()
  add_executable(vst3_host_bench ${CMAKE_CURRENT_LIST_DIR}/vst3_host_bench.cpp)
  target_compile_definitions(vst3_host_bench PRIVATE
    TIRALO_BENCH_ECHO="$<TARGET_FILE:bench_echo>"
    TIRALO_ECHO_HOST="$<TARGET_FILE:pluginhost_echo_host>"
    TIRALO_VST3_HOST="$<TARGET_FILE:tiralo-vst3-host>"
    TIRALO_GAIN_BUNDLE="${PROJECT_BINARY_DIR}/tests/vst3host/fixtures/TiraloGain.vst3")
  add_dependencies(vst3_host_bench bench_echo pluginhost_echo_host tiralo-vst3-host vst3_fixtures)
endif()
