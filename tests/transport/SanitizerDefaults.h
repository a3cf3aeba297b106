#pragma once
// ThreadSanitizer defaults for the transport test programs (include in exactly one file each).
// - ignore_noninstrumented_modules=1: Qt is not built with the sanitizer; the memory it hands
//   between its own threads (events posted to a worker's loop) is ordered by locks the sanitizer
//   cannot see. Accesses in our own code are still checked.
// - die_after_fork=0: the programs start helper processes (openssl, avahi-browse, the Avahi
//   service script) through QProcess while Qt's and avahi's threads run; the child only execs.
// - libdbus (used by avahi-client) takes its internal locks in an order the deadlock detector
//   does not know to be safe; it is not our code and not built with the sanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1:die_after_fork=0";
}
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
#endif
