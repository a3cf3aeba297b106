# A flood at the singer page's port while a browser sings: `quaverly --headless --json
# --diagnostics` on the run's private sound server, Debian's Chromium driven by tests/web/driver,
# and the flooder a thread of the test program (the host being a process of its own, its
# descriptors are counted in /proc alone).
quaverly_add_test(NAME test_faults_page LABEL faults QT TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PageFloodTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PageFlooder.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ProcessFigures.cpp ${PROJECT_SOURCE_DIR}/tests/web/BrowserDriver.cpp
  LIBS quaverly_web quaverly_audio_test_support OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(test_faults_page PRIVATE ${PROJECT_SOURCE_DIR}/tests/audio ${PROJECT_SOURCE_DIR}/tests/web)
add_dependencies(test_faults_page quaverly)
target_compile_definitions(test_faults_page PRIVATE QUAVERLY_PATH="$<TARGET_FILE:quaverly>"
  QUAVERLY_BROWSER_DRIVER="${PROJECT_SOURCE_DIR}/tests/web/driver/browser-singer.mjs")
# It plays on the private sound server's speaker; alone, since what it proves (no hole) should not
# rest on how busy the neighbours happen to be, and its flood takes loopback and CPU from them.
set_tests_properties(test_faults_page PROPERTIES RESOURCE_LOCK pulseaudio RUN_SERIAL TRUE)
