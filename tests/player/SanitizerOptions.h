#pragma once
// ThreadSanitizer defaults for the player's test programs. Qt and libdbus are not built with the
// sanitizer: the allocations and frees they make on behalf of their own queues (QtDBus runs a
// connection thread) cannot be matched with their locks, so accesses made inside those
// uninstrumented libraries are ignored. Races in our own code are still reported, and the
// locks inside those libraries still order our accesses. Include in exactly one file per program.
#include "player/ThreadHandoff.h"

#ifdef QUAVERLY_THREAD_SANITIZER
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1:die_after_fork=0"; }
#endif
