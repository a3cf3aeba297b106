/*
 * Feeds OutputBufferPolicy one underflow count per second and checks which buffer size it asks
 * for, if any. The policy keeps its size and quiet time between calls, so the order of the seconds
 * matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/OutputBufferPolicy.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// Seconds of underflow counts in, the buffer asked for after each out (0: no change).
struct PolicyCase {
    const char* what;
    std::vector<unsigned> seconds;
    // One entry for each entry of `seconds`; both are read with the same index.
    std::vector<int> asked;
};

// A raise adds 2 ms and a lowering takes off 1 ms: from 10 an underflow gives 12, three quiet
// seconds give 11 and three more give 10.
TEST(OutputBufferPolicy, UnderflowsRaiseTheBufferInSmallStepsAndAQuietWhileLowersIt) {
    // Base 10 ms, at most 14 ms, lowered after 3 quiet seconds.
    const PolicyCase cases[] = {
        {"quiet", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"one second with underflows", {3, 0, 0}, {12, 0, 0}},
        {"up to the largest and no further", {1, 1, 1, 1}, {12, 14, 0, 0}},
        {"down by a step after each quiet while", {1, 0, 0, 0, 0, 0, 0}, {12, 0, 0, 11, 0, 0, 10}},
        {"never below the base", {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        {"underflows restart the quiet while", {1, 0, 0, 1, 0, 0, 0}, {12, 0, 0, 14, 0, 0, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputBufferPolicy policy(10ms, 14ms, 3s);
        for (std::size_t i = 0; i < c.seconds.size(); ++i) {
            const auto asked = policy.addSecond(c.seconds[i]);
            EXPECT_EQ(asked ? int(asked->count()) : 0, c.asked[i]) << "second " << i;
        }
    }
}

TEST(OutputBufferPolicy, ARefusedChangeKeepsWhatIsInForce) {
    OutputBufferPolicy policy(10ms, 40ms, 60s);
    ASSERT_EQ(policy.addSecond(1), 12ms);
    // The argument is the size still in force: the next underflow asks for 10 + 2 = 12 again, not
    // 14.
    policy.refused(10ms);
    EXPECT_EQ(policy.buffer(), 10ms);
    EXPECT_EQ(policy.addSecond(1), 12ms);
}

}  // namespace
}  // namespace quaverly
