# The singer page server's readers of what browsers (and anyone else on the LAN) send it.
quaverly_add_fuzzer(fuzz_web_gateway ${CMAKE_CURRENT_LIST_DIR}/WebGatewayFuzz.cpp quaverly_web)
