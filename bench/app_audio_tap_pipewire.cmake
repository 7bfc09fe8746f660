# tiralo-app-audio-tap on a private PipeWire session: CPU beside pw-record, click delay.
# Run it with bench/run-app-audio-tap-pipewire.
if(TARGET tiralo_audio_taps_pipewire AND TARGET tiralo-app-audio-tap)
  add_executable(app_audio_tap_pipewire_bench ${CMAKE_CURRENT_LIST_DIR}/app_audio_tap_pipewire.cpp)
  target_link_libraries(app_audio_tap_pipewire_bench PRIVATE tiralo_pw_test_support tiralo_packet
    Threads::Threads)
  target_compile_definitions(app_audio_tap_pipewire_bench PRIVATE
    TIRALO_BIN_DIR="${TIRALO_BIN_DIR}")
  add_dependencies(app_audio_tap_pipewire_bench tiralo-app-audio-tap tone-source)
endif()
