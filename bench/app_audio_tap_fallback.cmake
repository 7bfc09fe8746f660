# tiralo-app-audio-tap's screen-capture fallback on PipeWire, on a private desktop: CPU beside
# pw-record on the same application, click delay. Run it with bench/run-app-audio-tap-fallback.
if(TARGET tiralo-app-audio-tap-no-taps AND TARGET tiralo_desktop_test_support)
  add_executable(app_audio_tap_fallback_bench ${CMAKE_CURRENT_LIST_DIR}/app_audio_tap_fallback.cpp)
  target_link_libraries(app_audio_tap_fallback_bench PRIVATE tiralo_desktop_test_support
    tiralo_packet Threads::Threads)
  target_compile_definitions(app_audio_tap_fallback_bench PRIVATE
    TIRALO_NO_TAPS_PROGRAM="$<TARGET_FILE:tiralo-app-audio-tap-no-taps>")
  add_dependencies(app_audio_tap_fallback_bench tiralo-app-audio-tap-no-taps x11-test-app)
endif()
