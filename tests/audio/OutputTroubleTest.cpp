/*
 * Feeds OutputTrouble one report per second, a starved flag and an underflow count, and checks how
 * many interruptions it counts over the last minute. Neighbouring bad seconds can belong to one
 * interruption, so the count depends on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/OutputTrouble.h"

namespace quaverly {
namespace {

struct Second {
    bool starved;
    std::uint64_t underflows;
};

struct TroubleCase {
    const char* what;
    std::vector<Second> seconds;  // preceded by quiet seconds
    std::uint32_t interruptions;  // over the last minute after the last of them
};

constexpr Second quiet{false, 0}, starved{true, 0}, underflow{false, 1}, both{true, 3};

// In trouble that goes on, the second right after a counted one is taken as its tail and the next
// counts again: of three bad seconds the 1st and 3rd count, of five the 1st, 3rd and 5th.
TEST(OutputTrouble, CountsInterruptionsNotCountersAndTroubleThatGoesOnAgainEverySecondSecond) {
    const TroubleCase cases[] = {
        {"nothing", {quiet, quiet}, 0},
        {"one stall that starves and underflows several times", {both}, 1},
        {"one stall across the turn of a second", {starved, underflow}, 1},
        {"two stalls a second apart", {starved, quiet, starved}, 2},
        {"underflows alone", {underflow, quiet, quiet, underflow}, 2},
        {"trouble that goes on", {both, both, both}, 2},
        {"trouble that goes on longer", {both, both, both, both, both}, 3},
    };
    for (const auto& c : cases) {
        OutputTrouble trouble;
        // A quiet second first, so that the first listed second cannot be the tail of anything.
        std::uint32_t count = trouble.addSecond(false, 0);
        for (const auto& second : c.seconds) count = trouble.addSecond(second.starved, second.underflows);
        EXPECT_EQ(count, c.interruptions) << c.what;
    }
}

TEST(OutputTrouble, AnInterruptionIsForgottenAMinuteLater) {
    OutputTrouble trouble;
    EXPECT_EQ(trouble.addSecond(true, 0), 1u);
    // The first interruption is at second 0 and this loop covers seconds 1 to 58. The next call is
    // second 59, and the one after it is second 60, when second 0 drops out.
    for (int second = 1; second < 59; ++second) EXPECT_EQ(trouble.addSecond(false, 0), 1u) << second;
    EXPECT_EQ(trouble.addSecond(false, 1), 2u) << "59 s later: both within the minute";
    EXPECT_EQ(trouble.addSecond(false, 0), 1u) << "the first has left the minute";
}

}  // namespace
}  // namespace quaverly
