#The stand - in process taps, private aggregate devices and IO procedures(its own library,
#so the device stand - in beside it is untouched).
add_library(tiralo_audio_taps_sim STATIC ${CMAKE_CURRENT_LIST_DIR} /
            SimTapSystem.cpp ${CMAKE_CURRENT_LIST_DIR} / SimTapScenario.cpp)
    target_include_directories(tiralo_audio_taps_sim PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(tiralo_audio_taps_sim PUBLIC tiralo_audio tiralo_common
                                  Threads::Threads PRIVATE nlohmann_json::nlohmann_json)
