if(TARGET tiralo-plugin-host AND TARGET lv2_fixtures)
  if(NOT TARGET bench_echo)
    add_executable(bench_echo ${CMAKE_CURRENT_LIST_DIR}/bench_echo.cpp)
  endif()
  add_executable(plugin_host_bench ${CMAKE_CURRENT_LIST_DIR}/plugin_host_bench.cpp)
  target_link_libraries(plugin_host_bench PRIVATE tiralo_effects_lv2)
  target_compile_definitions(plugin_host_bench PRIVATE
    TIRALO_BENCH_ECHO="$<TARGET_FILE:bench_echo>"
    TIRALO_PLUGIN_HOST="$<TARGET_FILE:tiralo-plugin-host>"
    # FNV-1a 64 of urn:tiralo:tests:gain, as 'aufx' key
    TIRALO_GAIN_KEY="617566788f56c27449f7f633"
    TIRALO_LV2_FIXTURES="${PROJECT_BINARY_DIR}/tests/auhost/fixtures/lv2")
  add_dependencies(plugin_host_bench bench_echo tiralo-plugin-host lv2_fixtures)
endif()
