# tiralo-hardware-input on a private PipeWire session: CPU beside pw-record, click delay.
# Run it with bench/run-hardware-input-pipewire.
if(TARGET tiralo_audio_pipewire AND TARGET tiralo-hardware-input)
  add_executable(hardware_input_pipewire_bench ${CMAKE_CURRENT_LIST_DIR}/hardware_input_pipewire.cpp)
  target_link_libraries(hardware_input_pipewire_bench PRIVATE tiralo_pw_test_support tiralo_packet
    Threads::Threads)
  target_compile_definitions(hardware_input_pipewire_bench PRIVATE
    TIRALO_BIN_DIR="${TIRALO_BIN_DIR}")
  add_dependencies(hardware_input_pipewire_bench tiralo-hardware-input tone-source)
endif()
