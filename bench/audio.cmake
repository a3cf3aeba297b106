# Voice output measured on a real sound server (PULSE_SERVER); see the source for its settings.
pkg_check_modules(PULSE_SIMPLE IMPORTED_TARGET libpulse-simple)
if(TARGET quaverly_audio AND PULSE_SIMPLE_FOUND)
  add_executable(bench_audio_output ${CMAKE_CURRENT_LIST_DIR}/AudioOutputBench.cpp ${CMAKE_CURRENT_LIST_DIR}/MonitorClicks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadTimes.cpp)
  target_link_libraries(bench_audio_output PRIVATE quaverly_audio benchmark::benchmark PkgConfig::PULSE_SIMPLE)
endif()
