#pragma once
// ThreadSanitizer defaults for the player's test programs, for runs outside scripts/test too.
// Qt and libdbus are not instrumented: the allocations and frees they make for their own queues
// (QtDBus runs a connection thread) cannot be matched with their locks, so accesses made inside
// those libraries are not checked; races in our code still are. QProcess forks from a program
// with threads and execs at once, which is safe. Include in exactly one file per program.
#include "core/ThreadHandOff.h"

#ifdef QUAVERLY_TSAN
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1:die_after_fork=0"; }
#endif
