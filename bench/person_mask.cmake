if(TARGET tiralo_vision_xnnpack AND TARGET tiralo-person-mask)
  find_package(PNG QUIET)
  add_executable(person_mask_bench ${CMAKE_CURRENT_LIST_DIR}/person_mask_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/Png.cpp)
  target_link_libraries(person_mask_bench PRIVATE tiralo_mask tiralo_vision_xnnpack
    tiralo_tflite_reader PNG::PNG benchmark::benchmark Threads::Threads)
  target_compile_definitions(person_mask_bench PRIVATE
    TIRALO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TIRALO_BIN_DIR="${TIRALO_BIN_DIR}")
  add_dependencies(person_mask_bench tiralo-person-mask)
endif()
