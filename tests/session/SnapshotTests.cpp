/*
 * Pins down the values a fresh host or client snapshot starts with, and checks that equality
 * notices a change in a nested singer entry or in an optional field.
 */
#include "session/ClientSnapshot.h"
#include "session/HostSnapshot.h"

#include <gtest/gtest.h>

namespace quaverly {
namespace {

TEST(Snapshots, HostDefaults) {
    const HostSnapshot s;
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.code, "");
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.message, "Ready to start");
    EXPECT_TRUE(s.singers.empty());
    EXPECT_EQ(s.playback.title, "Music on your computer");
    // Compares the whole playback value, so a default that differs from PlaybackInfo's own in a
    // field other than the title fails too.
    EXPECT_EQ(s.playback, PlaybackInfo());
}

TEST(Snapshots, ClientDefaults) {
    const ClientSnapshot s;
    EXPECT_FALSE(s.isReady);
    EXPECT_TRUE(s.isMuted);
    EXPECT_FALSE(s.slot.has_value());
    EXPECT_EQ(s.message, "Choose a computer to join");
    EXPECT_EQ(s.packetsSent, 0u);
    EXPECT_EQ(s.acknowledgedMuteRevision, 0u);
    EXPECT_TRUE(s.acknowledgedMuted);
    EXPECT_FALSE(s.epoch.has_value());
    EXPECT_EQ(s.playback, PlaybackInfo());
    EXPECT_EQ(s.vocalGainDB, 12.0f);
    EXPECT_EQ(s.acknowledgedGainRevision, 0u);
    EXPECT_FALSE(s.gainIntentID.has_value());
    EXPECT_EQ(s.requestedGainRevision, 0u);
    EXPECT_FALSE(s.supportsSingerControls);
    EXPECT_FALSE(s.controlError.has_value());
}

TEST(Snapshots, EqualityComparesEveryField) {
    HostSnapshot a;
    a.singers.push_back(SingerSnapshot{.id = 1, .name = "Ann", .muted = false, .packets = 5});
    HostSnapshot b = a;
    EXPECT_EQ(a, b);
    // The initializer above leaves the gain out, so this reads the member's default.
    EXPECT_EQ(a.singers[0].vocalGainDB, 12.0f);
    b.singers[0].packets = 6;
    EXPECT_NE(a, b);

    ClientSnapshot c;
    ClientSnapshot d;
    d.gainIntentID = Uuid::random();
    EXPECT_NE(c, d);
    // Makes d equal to c again, so that the next comparison can differ only through the epoch.
    d.gainIntentID.reset();
    d.epoch = 0;  // given as zero differs from not given
    EXPECT_NE(c, d);
}

}  // namespace
}  // namespace quaverly
