# tiralo-midi-ports on a private PipeWire session: timing error of scheduled messages beside a
# plain offset-0 loop. Run it with bench/run-midi-pipewire.
if(TARGET tiralo_midi_pipewire AND TARGET tiralo-midi-ports)
  add_executable(midi_pipewire_bench ${CMAKE_CURRENT_LIST_DIR}/midi_pipewire.cpp)
  target_link_libraries(midi_pipewire_bench PRIVATE tiralo_pw_test_support Threads::Threads)
  target_compile_definitions(midi_pipewire_bench PRIVATE
    TIRALO_BIN_DIR="${TIRALO_BIN_DIR}" TIRALO_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(midi_pipewire_bench tiralo-midi-ports midi-probe)
endif()
