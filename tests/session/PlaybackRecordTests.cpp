/*
 * Checks the two playback value types on their own: what a default or partly given PlaybackInfo
 * holds and when two of them are equal, and that PlaybackAction turns into its text and back by
 * exact match.
 */
#include "core/PlaybackAction.h"
#include "core/PlaybackInfo.h"

#include <gtest/gtest.h>

namespace quaverly {
namespace {

TEST(PlaybackInfo, DefaultAndConstruction) {
    const PlaybackInfo d;
    EXPECT_FALSE(d.available);
    EXPECT_EQ(d.title, "Music on your computer");
    EXPECT_EQ(d.artist, "");
    EXPECT_FALSE(d.isPlaying.has_value());
    EXPECT_FALSE(d.reason.has_value());

    const PlaybackInfo p(true, "Song", "Band");
    EXPECT_TRUE(p.available);
    EXPECT_FALSE(p.isPlaying.has_value());
    EXPECT_EQ(p, PlaybackInfo(true, "Song", "Band", std::nullopt, std::nullopt));
    // Not given is distinct from false and from empty.
    EXPECT_NE(p, PlaybackInfo(true, "Song", "Band", false));
    EXPECT_NE(p, PlaybackInfo(true, "Song", "Band", std::nullopt, ""));
}

TEST(PlaybackAction, RawTextRoundTripAndExactMatch) {
    for (PlaybackAction a : {PlaybackAction::previous, PlaybackAction::playPause, PlaybackAction::next}) {
        // Starting from the action proves that no two actions share a text.
        EXPECT_EQ(playbackActionFromText(playbackActionText(a)), a);
    }
    EXPECT_EQ(playbackActionText(PlaybackAction::previous), "previous");
    EXPECT_EQ(playbackActionText(PlaybackAction::playPause), "playPause");
    EXPECT_EQ(playbackActionText(PlaybackAction::next), "next");
    // Near misses in case, length and surrounding spaces must give an empty optional, so text is
    // neither trimmed nor folded before it is matched.
    for (const char* bad : {"PlayPause", "playpause", "play", "", "next ", " next", "NEXT", "stop"}) {
        EXPECT_FALSE(playbackActionFromText(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quaverly
