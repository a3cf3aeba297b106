# Network faults between the host and a singer, each program in a network namespace of the test's
# own: a cut link, and loss with jitter on the voice. Needs root (namespaces, a veth pair, an
# NFQUEUE rule); skipped with the reason where that is missing.
pkg_check_modules(NETFILTER_QUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue)

# A lossy, jittery path in user space: the NFQUEUE rule's packets, dropped or delayed from a seed.
add_executable(impair_queue ${CMAKE_CURRENT_LIST_DIR}/ImpairQueue.cpp)
target_link_libraries(impair_queue PRIVATE PkgConfig::NETFILTER_QUEUE)

quaverly_add_test(NAME test_faults_network LABEL faults QT TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkFaultsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NetworkNamespaces.cpp
          ${CMAKE_CURRENT_LIST_DIR}/NamespacedProcess.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/TestMain.cpp
  LIBS quaverly_session quaverly_audio_test_support)
target_include_directories(test_faults_network PRIVATE ${PROJECT_SOURCE_DIR}/tests/audio)
add_dependencies(test_faults_network quaverly quaverly-singer impair_queue)
target_compile_definitions(test_faults_network PRIVATE QUAVERLY_PATH="$<TARGET_FILE:quaverly>"
  QUAVERLY_SINGER_PATH="$<TARGET_FILE:quaverly-singer>" QUAVERLY_IMPAIR_PATH="$<TARGET_FILE:impair_queue>")
# It plays on the private sound server's speaker and records its monitor.
set_tests_properties(test_faults_network PROPERTIES RESOURCE_LOCK pulseaudio)
