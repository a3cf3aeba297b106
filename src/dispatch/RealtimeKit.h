#pragma once
// Real-time scheduling through RealtimeKit, the system service that grants it to desktop users
// who may not set it themselves, over the system D-Bus.
namespace quaverly::RealtimeKit {

// Makes thread `threadID` of this process real-time at `priority` (lowered to what the service
// allows). The service requires a CPU-time limit for real-time threads: this sets RLIMIT_RTTIME to
// its maximum first. True when the service granted it; false without the service or on refusal.
bool makeThreadRealtime(long threadID, int priority);

// Gives thread `threadID` of this process the nice level `niceLevel` (negative: ahead of ordinary
// processes, still time-shared): directly where permitted, otherwise through the service (raised
// no further than it allows). True when either took.
bool makeThreadHighPriority(long threadID, int niceLevel);

}  // namespace quaverly::RealtimeKit
