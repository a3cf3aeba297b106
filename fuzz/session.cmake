quaverly_add_fuzzer(fuzz_session_message ${CMAKE_CURRENT_LIST_DIR}/MessageFuzz.cpp quaverly_session)
quaverly_add_fuzzer(fuzz_join_link ${CMAKE_CURRENT_LIST_DIR}/JoinLinkFuzz.cpp quaverly_session Qt6::Core Qt6::Network)
# A whole control stream fed to a real session host through an in-memory connection (tests/support).
quaverly_add_fuzzer(fuzz_session_host ${CMAKE_CURRENT_LIST_DIR}/SessionHostFuzz.cpp quaverly_session Qt6::Core)
target_include_directories(fuzz_session_host PRIVATE ${PROJECT_SOURCE_DIR}/tests)
