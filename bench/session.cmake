# Joining a room: time from SessionClient::connect to the ready snapshot on loopback, against a
# SessionHost in the same process (real TLS and DTLS handshakes).
if(TARGET quaverly_session)
  add_executable(bench_session_join ${CMAKE_CURRENT_LIST_DIR}/SessionJoinBench.cpp)
  target_link_libraries(bench_session_join PRIVATE quaverly_session benchmark::benchmark)
endif()

# The host's receive path for one singer, flooded by a scripted singer over loopback DTLS.
if(TARGET quaverly_session)
  add_executable(host_receive ${CMAKE_CURRENT_LIST_DIR}/HostReceiveBench.cpp
    ${PROJECT_SOURCE_DIR}/tests/session/TestPeer.cpp ${CMAKE_CURRENT_LIST_DIR}/ThreadTimes.cpp)
  target_include_directories(host_receive PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_include_directories(host_receive PRIVATE ${PROJECT_SOURCE_DIR}/tests/session ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(host_receive PRIVATE quaverly_session)
endif()
