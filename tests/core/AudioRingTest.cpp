/*
 * Checks a fixed-capacity ring of float samples through its C++ class and its C functions. A write
 * stores the whole block or nothing, while a read takes what is there and fills the rest of the
 * request with zeros. The tests follow the counts returned and the samples read back across the
 * end of the storage, and finally with one thread on each side.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "core/AudioRing.h"

using namespace quaverly;

namespace {
// Starts at 1 by default, so no real sample can be mistaken for zero fill.
std::vector<float> ramp(std::size_t n, float from = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}
}  // namespace

TEST(AudioRing, WritesAreAllOrNothing) {
    AudioRing ring(4096);
    const auto data = ramp(4097);
    EXPECT_EQ(ring.write(data.data(), 4097), 0);  // larger than the ring, even when empty
    EXPECT_EQ(ring.write(data.data(), 4096), 4096);
    EXPECT_EQ(ring.write(data.data(), 1), 0);
    EXPECT_EQ(ring.available(), 4096);
    std::vector<float> out(240);
    EXPECT_EQ(ring.read(out.data(), 240), 240);
    // Reading 240 freed exactly 240 places: 241 is refused whole, 240 fits.
    EXPECT_EQ(ring.write(data.data(), 241), 0);
    EXPECT_EQ(ring.write(data.data(), 240), 240);
    EXPECT_EQ(ring.available(), 4096);
}

TEST(AudioRing, ShortReadsAreZeroFilled) {
    AudioRing ring(4096);
    const auto data = ramp(240);
    ring.write(data.data(), 240);
    // Prefilled with -7 so that the zeros checked below must have been written by the read.
    std::vector<float> out(512, -7.0f);
    EXPECT_EQ(ring.read(out.data(), 512), 240);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 240, out.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(ring.available(), 0);
}

TEST(AudioRing, WrapsAroundTheEndInOrder) {
    AudioRing ring(10);
    std::vector<float> out(10);
    ring.write(ramp(7).data(), 7);
    // Moves the position to 7 of 10, so the next 8 samples take places 7 to 9 and then 0 to 4.
    ring.read(out.data(), 7);
    const auto data = ramp(8, 100.0f);
    EXPECT_EQ(ring.write(data.data(), 8), 8);  // crosses the end of the storage
    EXPECT_EQ(ring.read(out.data(), 8), 8);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

TEST(AudioRing, CapacityIsNotRoundedUp) {
    AudioRing ring(3);
    std::vector<float> out(3);
    ring.write(ramp(2).data(), 2);
    EXPECT_EQ(ring.read(out.data(), 2), 2);
    const std::vector<float> last = {7, 8, 9};
    EXPECT_EQ(ring.write(last.data(), 3), 3);
    // A ring rounded up to 4 would accept this fourth sample.
    EXPECT_EQ(ring.write(last.data(), 1), 0);
    EXPECT_EQ(ring.read(out.data(), 3), 3);
    EXPECT_EQ(out, last);
}

TEST(AudioRing, NonPositiveCountsTouchNothing) {
    AudioRing ring(8);
    const auto data = ramp(4);
    ring.write(data.data(), 4);
    std::vector<float> out(4, -1.0f);
    EXPECT_EQ(ring.read(out.data(), 0), 0);
    EXPECT_EQ(ring.read(out.data(), -3), 0);
    EXPECT_EQ(ring.write(data.data(), -1), 0);
    // The output keeps its -1, so not even zero fill happens for such counts.
    EXPECT_EQ(out, std::vector<float>(4, -1.0f));
    EXPECT_EQ(ring.available(), 4);
}

TEST(AudioRingC, RefusesImpossibleRingsAndNullPointers) {
    EXPECT_EQ(arc_create(0), nullptr);
    // One above 2^62 is refused before any use of the ring.
    EXPECT_EQ(arc_create((std::uint64_t(1) << 62) + 1), nullptr);
    // Destroying null must simply return.
    arc_destroy(nullptr);
    AudioRingC* ring = arc_create(16);
    ASSERT_NE(ring, nullptr);
    float x[4] = {1, 2, 3, 4};
    EXPECT_EQ(arc_write(ring, nullptr, 4), 0u);
    EXPECT_EQ(arc_write(ring, x, 0), 0u);
    EXPECT_EQ(arc_write(ring, x, 4), 4u);
    EXPECT_EQ(arc_read(ring, nullptr, 4), 0u);
    // The read into null consumed nothing.
    EXPECT_EQ(arc_available(ring), 4u);
    arc_destroy(ring);
}

TEST(AudioRingDeathTest, ZeroCapacityStopsTheProcess) {
    // The C++ class ends the process where arc_create returns null.
    EXPECT_DEATH(AudioRing(0), "positive capacity");
    EXPECT_DEATH(AudioRing(-5), "positive capacity");
}

// One writer, one reader, a few million samples: every value arrives once, in order. Run under
// ThreadSanitizer this also checks that the counters publish the copies (acquire/release).
TEST(AudioRing, WriterAndReaderThreadsKeepOrderAndValues) {
    // Below 2^24, so each counter value is exact as a float and can be compared with ==.
    constexpr std::int64_t total = 3'000'000;
    AudioRing ring(4096);
    std::thread writer([&] {
        std::vector<float> block(240);
        std::int64_t next = 0;
        while (next < total) {
            // Block sizes vary from 234 to 240, so that the wrap falls at changing places; the
            // last block is cut to what remains.
            const std::int64_t n = std::min<std::int64_t>(240 - next % 7, total - next);
            for (std::int64_t i = 0; i < n; ++i) block[std::size_t(i)] = float(next + i);
            // A refused write stored nothing, so the same block is simply built and tried again.
            if (ring.write(block.data(), n) == n) next += n;
            else std::this_thread::yield();
        }
    });
    std::int64_t expected = 0, mismatches = 0;
    std::vector<float> out(512);
    while (expected < total) {
        // Between 64 and 511, which always fits the buffer of 512.
        const std::int64_t want = 64 + expected % 448;
        const std::int64_t got = ring.read(out.data(), want);
        for (std::int64_t i = 0; i < got; ++i)
            if (out[std::size_t(i)] != float(expected + i)) ++mismatches;
        for (std::int64_t i = got; i < want; ++i)
            if (out[std::size_t(i)] != 0.0f) ++mismatches;
        // Only real samples advance the count; the zeros behind a short read are not part of the
        // stream.
        expected += got;
        if (got == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
    // The reader stops at the total, so anything left over would be a duplicate.
    EXPECT_EQ(ring.available(), 0);
}
