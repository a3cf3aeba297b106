#pragma once
// ThreadSanitizer defaults for the test programs, so that they behave the same inside and outside
// scripts/test. Include in exactly one file per program (its main).
// - ignore_noninstrumented_modules=1: Qt, OpenSSL, libdbus and libpulse are not built with the
//   sanitizer; the memory they hand between their own threads is ordered by locks it cannot see.
//   Accesses in our code are still checked, and our own hand-offs through those libraries are
//   marked (core/ThreadHandOff.h).
// - die_after_fork=0: tests start helper processes (openssl, avahi-browse, mpv, service scripts)
//   through QProcess while threads run; the child only execs.
// - libdbus takes its internal locks in an order the deadlock detector does not know to be safe.
#include "core/ThreadHandOff.h"

#ifdef QUAVERLY_TSAN
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1:die_after_fork=0"; }
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
#endif
