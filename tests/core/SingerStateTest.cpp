#include <gtest/gtest.h>

#include "core/SingerState.h"

using namespace quaverly;
using E = SingerState::Event;

namespace {
SingerState after(SingerState s, std::initializer_list<E> events) {
    for (E e : events) s.reduce(e);
    return s;
}
const SingerState allStates[] = {SingerState::idle(), SingerState::connected(), SingerState::muted(),
                                 SingerState::reconnecting(false), SingerState::reconnecting(true),
                                 SingerState::interrupted()};
const E allEvents[] = {E::connect, E::mute, E::unmute, E::disconnect, E::connectionLost, E::reconnected,
                       E::interruptionBegan, E::interruptionEnded};
}  // namespace

TEST(SingerState, FullTransitionTable) {
    const auto I = SingerState::idle(), C = SingerState::connected(), M = SingerState::muted(),
               R0 = SingerState::reconnecting(false), R1 = SingerState::reconnecting(true),
               X = SingerState::interrupted();
    // Rows: states in the order of allStates; columns: events in the order of allEvents.
    const SingerState table[6][8] = {
        {C, I, I, I, I, I, I, I},
        {C, M, C, I, R0, C, X, C},
        {M, M, C, I, R1, M, X, M},
        {R0, R1, R0, I, R0, C, X, R0},
        {R1, R1, R0, I, R1, M, X, R1},
        {X, X, X, I, R1, X, X, M},
    };
    for (int s = 0; s < 6; ++s)
        for (int e = 0; e < 8; ++e)
            EXPECT_EQ(after(allStates[s], {allEvents[e]}), table[s][e]) << "state " << s << " event " << e;
}

TEST(SingerState, StoriesWorthKeepingInView) {
    EXPECT_EQ(after(SingerState::muted(), {E::connectionLost, E::reconnected}), SingerState::muted());
    EXPECT_EQ(after(SingerState::connected(), {E::interruptionBegan, E::interruptionEnded}), SingerState::muted());
    EXPECT_EQ(after(SingerState::connected(), {E::connectionLost, E::mute, E::reconnected}), SingerState::muted());
    for (const auto& s : allStates) EXPECT_EQ(after(s, {E::disconnect}), SingerState::idle());
}
