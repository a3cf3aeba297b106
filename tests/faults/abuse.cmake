# Floods against a real session host with two singers streaming over loopback TLS and DTLS: the
# hostile peer is this same program started with --flooder, a process of its own.
quaverly_add_test(NAME test_faults_abuse LABEL faults QT TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AbuseFloodTest.cpp ${CMAKE_CURRENT_LIST_DIR}/Flooder.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FlooderProcess.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcessFigures.cpp
          ${CMAKE_CURRENT_LIST_DIR}/AbuseMain.cpp ${PROJECT_SOURCE_DIR}/tests/session/TestPeer.cpp
  LIBS quaverly_session OpenSSL::SSL OpenSSL::Crypto)
# Alone: its flood takes loopback and CPU from whatever runs beside it, and what it proves (no voice
# packet lost) should not rest on how busy the neighbours happen to be.
set_tests_properties(test_faults_abuse PROPERTIES RUN_SERIAL TRUE)
