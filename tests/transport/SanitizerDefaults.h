#pragma once
// ThreadSanitizer defaults for the transport test programs (include in exactly one file each).
// - die_after_fork=0: the programs start helper processes (openssl, avahi-browse, the Avahi
//   service script) through QProcess while Qt's and avahi's threads run; the child only execs.
// - libdbus (used by avahi-client) takes its internal locks in an order the deadlock detector
//   does not know to be safe; it is not our code and not built with the sanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
#endif
