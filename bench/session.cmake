# Joining a room: time from SessionClient::connect to the ready snapshot on loopback, against a
# SessionHost in the same process (real TLS and DTLS handshakes).
if(TARGET quaverly_session)
  add_executable(bench_session_join ${CMAKE_CURRENT_LIST_DIR}/SessionJoinBench.cpp)
  target_link_libraries(bench_session_join PRIVATE quaverly_session benchmark::benchmark)
endif()
