// A singer's voice and controls from our client through our host to the host's owner: the tone
// sample for sample, mute, the coalesced boost and its refusal, player commands and their answers.
#include <cmath>
#include <numbers>

#include "core/AudioPacketizer.h"
#include "e2e/SessionEndToEndFixture.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

std::vector<float> sine(double hertz, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * hertz * double(i) / 48000.0));
    return samples;
}

TEST_F(SessionEndToEnd, UnmuteStreamsOneSecondOfToneExactly) {
    startHost();
    auto singer = makeSinger();
    join(*singer);
    const std::uint64_t welcomeEpoch = *singer->last().epoch;
    goLive(*singer);
    const ClientSnapshot live = singer->last();
    ASSERT_TRUE(live.epoch);
    EXPECT_NE(*live.epoch, welcomeEpoch);  // every unmute starts a new epoch
    EXPECT_FALSE(live.isMuted);

    // One second of a 440 Hz tone, captured 5 ms at a time as a microphone would deliver it; each
    // packet is on its way before the next is captured.
    const std::vector<float> tone = sine(440.0, 48000);
    for (std::size_t i = 0; i < 200; ++i) {
        singer->client->send(std::span(tone).subspan(i * 240, 240));
        ASSERT_TRUE(waitUntil([&] { return audioCount() == i + 1; })) << "packet " << i;
    }
    const std::vector<AudioPacket> packets = audioPackets();
    ASSERT_EQ(packets.size(), 200u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const AudioPacket& packet = packets[i];
        ASSERT_EQ(packet.epoch, *live.epoch);
        ASSERT_EQ(packet.slot, 0u);
        ASSERT_EQ(packet.sequence, i);
        ASSERT_EQ(packet.firstSampleIndex, i * 240);
        ASSERT_EQ(packet.samples.size(), 240u);
        for (std::size_t k = 0; k < 240; ++k)
            ASSERT_EQ(packet.samples[k], AudioPacketizer::toSample(tone[i * 240 + k])) << "packet " << i << " sample " << k;
    }
    clock->advance(1.0);  // the host publishes its counters once a second
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return !s.singers.empty() && s.singers[0].packets == 200; }))
        << "host counted " << (hostState().singers.empty() ? 0 : hostState().singers[0].packets);
}

TEST_F(SessionEndToEnd, MuteIsShownAtOnceAndTheVoiceStops) {
    startHost();
    auto singer = makeSinger();
    join(*singer);
    goLive(*singer);
    const std::vector<float> tone = sine(220.0, 240);
    singer->client->send(tone);
    ASSERT_TRUE(waitUntil([&] { return audioCount() == 1; }));

    const std::size_t from = singer->snapshots.size();
    singer->client->setMuted(true);
    singer->client->send(tone);
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot&) { return true; }, from));
    EXPECT_TRUE(singer->snapshots[from].isMuted);  // before the host's answer
    EXPECT_EQ(singer->snapshots[from].message, SessionClient::liveText);
    ASSERT_TRUE(singer->waitForMessage(SessionClient::mutedText, from));
    EXPECT_TRUE(singer->last().acknowledgedMuted);

    for (int i = 0; i < 10; ++i) singer->client->send(tone);
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return !s.singers.empty() && s.singers[0].muted; }));
    settle();
    EXPECT_EQ(audioCount(), 1u);
}

TEST_F(SessionEndToEnd, BoostChangesReachTheHostCoalesced) {
    startHost();
    auto singer = makeSinger();
    join(*singer);
    const std::size_t from = singer->snapshots.size();
    for (int i = 0; i < 10; ++i) {
        // Ten moves of a slider within 0.2 s.
        singer->client->setVocalGain(13.0f + float(i));
        ASSERT_TRUE(waitUntil([&] { return singer->last().requestedGainRevision == std::uint64_t(i) + 1; }));
        clock->advance(0.02);
    }
    ASSERT_TRUE(waitUntil([&] { return vocalGains().size() == 2; }));
    clock->advance(0.07);  // just past 0.26 s after the first message
    ASSERT_TRUE(waitUntil([&] { return vocalGains().size() == 3; }));
    EXPECT_EQ(vocalGains(), (std::vector<std::pair<std::uint32_t, float>>{{0, 12.0f}, {0, 13.0f}, {0, 22.0f}}));

    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return s.acknowledgedGainRevision == 10; }, from));
    EXPECT_EQ(singer->last().vocalGainDB, 22.0f);
    EXPECT_EQ(singer->last().requestedGainRevision, 10u);
    EXPECT_FALSE(singer->last().controlError);
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return !s.singers.empty() && s.singers[0].vocalGainDB == 22.0f; }));
    settle();
    EXPECT_EQ(vocalGains().size(), 3u);
}

TEST_F(SessionEndToEnd, RefusedBoostFallsBackWithTheHostsReason) {
    host->updatePlayback(PlaybackInfo(true, "Song", "Artist", true));
    startHost();
    auto singer = makeSinger();
    join(*singer);
    ASSERT_TRUE(singer->last().playback.available);
    // Four player commands use up this second's allowance of the host...
    for (int i = 0; i < 4; ++i) {
        singer->client->sendPlayback(PlaybackAction::next);
        ASSERT_TRUE(waitUntil([&] { return playbackActions.size() == std::size_t(i) + 1; }));
    }
    // ...so a boost change in the same second is refused and the boost stays where the host has it.
    const std::size_t from = singer->snapshots.size();
    singer->client->setVocalGain(20.0f);
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return s.acknowledgedGainRevision == 1; }, from));
    EXPECT_EQ(singer->last().vocalGainDB, 12.0f);
    EXPECT_EQ(singer->last().controlError, "Please wait before changing controls again");
    EXPECT_EQ(vocalGains().size(), 1u);  // only the admission's

    // A second later the same request goes through.
    clock->advance(1.0);
    singer->client->setVocalGain(20.0f);
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return s.acknowledgedGainRevision == 2; }, from));
    EXPECT_EQ(singer->last().vocalGainDB, 20.0f);
    EXPECT_FALSE(singer->last().controlError);
    EXPECT_EQ(vocalGains().back(), (std::pair<std::uint32_t, float>{0, 20.0f}));
}

TEST_F(SessionEndToEnd, PlayerCommandsReachTheOwnerAndTheirAnswersTheSinger) {
    host->updatePlayback(PlaybackInfo(true, "Song", "Artist", false));
    playbackOutcome = [this](PlaybackAction) -> std::pair<bool, std::optional<std::string>> {
        // The owner refreshes what is playing before it answers, as the application does.
        host->updatePlayback(PlaybackInfo(true, "Song", "Artist", true));
        return {false, "Spotify is busy"};
    };
    startHost();
    auto singer = makeSinger();
    join(*singer);

    std::size_t from = singer->snapshots.size();
    singer->client->sendPlayback(PlaybackAction::playPause);
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return s.controlError.has_value(); }, from));
    EXPECT_EQ(playbackActions, std::vector<PlaybackAction>{PlaybackAction::playPause});
    EXPECT_EQ(singer->last().controlError, "Spotify is busy");
    EXPECT_EQ(singer->last().playback.isPlaying, true);

    playbackOutcome = nullptr;  // succeeds
    from = singer->snapshots.size();
    clock->advance(1.0);
    singer->client->sendPlayback(PlaybackAction::previous);
    ASSERT_TRUE(waitUntil([&] { return playbackActions.size() == 2; }));
    EXPECT_EQ(playbackActions.back(), PlaybackAction::previous);
    // The request itself clears the error; the answer keeps it clear.
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return !s.controlError; }, from));
    settle();
    EXPECT_FALSE(singer->last().controlError);
}

TEST_F(SessionEndToEnd, PlayerCommandsWithThePlayerUnavailable) {
    // The host offers now-playing information but its owner runs no player.
    host->setOnPlayback(nullptr);
    host->updatePlayback(PlaybackInfo(true, "Song", "Artist"));
    startHost();
    auto singer = makeSinger();
    join(*singer);
    std::size_t from = singer->snapshots.size();
    singer->client->sendPlayback(PlaybackAction::next);
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return s.controlError.has_value(); }, from));
    EXPECT_EQ(singer->last().controlError, "Enable music player controls on your computer");

    // The host says the player is unavailable, with its reason: the client shows it and sends
    // nothing more.
    from = singer->snapshots.size();
    host->updatePlayback(PlaybackInfo(false, "Song", "Artist", std::nullopt, "Spotify is not running"));
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return !s.playback.available; }, from));
    EXPECT_EQ(singer->last().playback.reason, "Spotify is not running");
    from = singer->snapshots.size();
    singer->client->sendPlayback(PlaybackAction::next);
    settle();
    EXPECT_EQ(singer->snapshots.size(), from);
    EXPECT_TRUE(playbackActions.empty());
}

}  // namespace
}  // namespace quaverly::test
