# Faults on the real processes: `quaverly --headless --json` with `quaverly-singer` singers, while a
# singer is killed or frozen, the sound server is killed and restarted, the speaker in use goes
# away, the Avahi daemon restarts, and the music player (mpv with its MPRIS plugin) hangs.
# The program starts a PulseAudio server and an Avahi daemon of its own (scripts/services/* in a
# directory of the test run) and takes only those down, so it shares no sound server or DNS-SD
# daemon with other tests and needs neither a resource lock nor a serial run.
quaverly_add_test(NAME test_faults_processes LABEL faults QT TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FaultServices.cpp ${CMAKE_CURRENT_LIST_DIR}/HostProcess.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ProcessFaultsFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/SingerFaultsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OutputFaultsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/AdvertisingFaultsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PlayerHangTest.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/SingerProcess.cpp
  LIBS quaverly_session quaverly_audio_test_support Qt6::DBus)
target_include_directories(test_faults_processes PRIVATE ${PROJECT_SOURCE_DIR}/tests/audio)
add_dependencies(test_faults_processes quaverly quaverly-singer)
target_compile_definitions(test_faults_processes PRIVATE QUAVERLY_PATH="$<TARGET_FILE:quaverly>"
  QUAVERLY_SINGER_PATH="$<TARGET_FILE:quaverly-singer>"
  QUAVERLY_SERVICES_DIR="${PROJECT_SOURCE_DIR}/scripts/services")
