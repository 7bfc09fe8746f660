# The screen capture platform: the interface the screen helper calls (tiralo_capture_screen),
# the stand-in backend (tiralo_capture_screen_sim) and the X11 backend (tiralo_capture_screen_x11).
# Included from screen/CMakeLists.txt so that other capture services can live beside it.
set(_cap ${PROJECT_SOURCE_DIR}/platform/capture)

add_library(tiralo_capture_screen INTERFACE)
target_include_directories(tiralo_capture_screen INTERFACE ${PROJECT_SOURCE_DIR})

add_library(tiralo_capture_screen_sim STATIC ${_cap}/sim/SimScreenCapture.cpp)
target_link_libraries(tiralo_capture_screen_sim
  PUBLIC tiralo_capture_screen Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json)

pkg_check_modules(TIRALO_SCREEN_X11 IMPORTED_TARGET x11 xext xrandr xcomposite xdamage xfixes xres xi)
find_path(TIRALO_LIBYUV_INCLUDE libyuv.h)
find_library(TIRALO_LIBYUV yuv)
if(TIRALO_SCREEN_X11_FOUND AND TIRALO_LIBYUV AND TIRALO_LIBYUV_INCLUDE AND
   EXISTS ${_cap}/x11/X11ScreenCapture.cpp)
  add_library(tiralo_capture_screen_x11 STATIC
    ${_cap}/x11/X11ScreenCapture.cpp ${_cap}/x11/Nv12Converter.cpp)
  target_include_directories(tiralo_capture_screen_x11 PRIVATE ${TIRALO_LIBYUV_INCLUDE})
  target_link_libraries(tiralo_capture_screen_x11
    PUBLIC tiralo_capture_screen Threads::Threads
    PRIVATE PkgConfig::TIRALO_SCREEN_X11 ${TIRALO_LIBYUV})
endif()
