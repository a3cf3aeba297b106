quaverly_add_fuzzer(fuzz_session_message ${CMAKE_CURRENT_LIST_DIR}/MessageFuzz.cpp quaverly_session)
quaverly_add_fuzzer(fuzz_join_link ${CMAKE_CURRENT_LIST_DIR}/JoinLinkFuzz.cpp quaverly_session Qt6::Core Qt6::Network)
