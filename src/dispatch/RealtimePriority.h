#pragma once
// The real-time priorities (SCHED_FIFO) of the host's audio threads, in one place because they only
// make sense against each other. The sound server's sink thread (5 on PulseAudio) carries the hard
// deadline: the output's callback runs below it, so that a catch-up burst of ours never delays the
// thread that must meet the card; the voice receive thread runs below the callback, which it feeds.
namespace quaverly::RealtimePriority {

inline constexpr int soundServerSink = 5;
inline constexpr int outputCallback = 4;
inline constexpr int voiceReceive = 3;

}  // namespace quaverly::RealtimePriority
