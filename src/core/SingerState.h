#pragma once
// A singer device's connection and microphone state, driven by events.

namespace quaverly {

struct SingerState {
    enum class Kind { idle, connected, muted, reconnecting, interrupted };
    enum class Event { connect, mute, unmute, disconnect, connectionLost, reconnected, interruptionBegan, interruptionEnded };

    Kind kind = Kind::idle;
    bool wasMuted = false;  // meaningful only while reconnecting

    static SingerState idle() { return {Kind::idle, false}; }
    static SingerState connected() { return {Kind::connected, false}; }
    static SingerState muted() { return {Kind::muted, false}; }
    static SingerState reconnecting(bool wasMuted) { return {Kind::reconnecting, wasMuted}; }
    static SingerState interrupted() { return {Kind::interrupted, false}; }

    // Applies one event in place; events that do not apply leave the state unchanged.
    void reduce(Event event);

    bool operator==(const SingerState& other) const {
        return kind == other.kind && (kind != Kind::reconnecting || wasMuted == other.wasMuted);
    }
};

}  // namespace quaverly
