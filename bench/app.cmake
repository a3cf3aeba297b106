# End-to-end latency through the quaverly program on a private sound server, PulseAudio or PipeWire
# (not run in CI).
pkg_check_modules(PULSE_SIMPLE IMPORTED_TARGET libpulse-simple)
if(TARGET quaverly AND TARGET quaverly_audio AND PULSE_SIMPLE_FOUND)
  add_executable(e2e_latency ${CMAKE_CURRENT_LIST_DIR}/E2ELatencyBench.cpp ${CMAKE_CURRENT_LIST_DIR}/MonitorClicks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadTimes.cpp ${CMAKE_CURRENT_LIST_DIR}/PrivateSoundServer.cpp)
  target_link_libraries(e2e_latency PRIVATE quaverly_session PkgConfig::PULSE_SIMPLE Qt6::Core)
  target_include_directories(e2e_latency PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  # e2e_latency runs wake_floor (below) right after its two-singer condition, over the same window.
  add_dependencies(e2e_latency quaverly wake_floor)
  target_compile_definitions(e2e_latency PRIVATE QUAVERLY_PATH="$<TARGET_FILE:quaverly>"
    QUAVERLY_WAKE_FLOOR_PATH="$<TARGET_FILE:wake_floor>"
    QUAVERLY_SERVICES_DIR="${PROJECT_SOURCE_DIR}/scripts/services"
    QUAVERLY_BROWSER_DRIVER="${PROJECT_SOURCE_DIR}/tests/web/driver/browser-singer.mjs")
endif()
# The least CPU any host can spend here for two singers: the host's wake-ups without its work.
# Built with e2e_latency, which runs it.
if(TARGET quaverly_audio)
  add_executable(wake_floor ${CMAKE_CURRENT_LIST_DIR}/WakeFloorBench.cpp ${CMAKE_CURRENT_LIST_DIR}/PrivateSoundServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadTimes.cpp)
  target_link_libraries(wake_floor PRIVATE quaverly_audio Qt6::Core)
  target_compile_definitions(wake_floor PRIVATE QUAVERLY_SERVICES_DIR="${PROJECT_SOURCE_DIR}/scripts/services")
endif()
