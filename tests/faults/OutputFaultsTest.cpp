// The host's voice output losing its sound server or its speaker while a singer sings: the sound
// comes back by itself, in the same room, with the singer still in it.
#include <csignal>

#include "audio/OutputDevices.h"
#include "faults/FaultServices.h"
#include "faults/ProcessFaultsFixture.h"

namespace quaverly::test::faults {
namespace {

// The room did not restart: still open, the same invite (a restarted room offers a new code and
// drops its singers), the singer listed in every line with its packet count never going back.
void expectSameRoom(HostProcess& host, std::size_t from, const nlohmann::json& before, const std::string& singer) {
    std::uint64_t packets = 0;
    for (std::size_t i = from; i < host.lines().size(); ++i) {
        const auto& state = host.lines()[i].state;
        EXPECT_TRUE(state["running"].get<bool>()) << state.dump();
        EXPECT_EQ(state["code"], before["code"]);
        EXPECT_EQ(state["port"], before["port"]);
        const auto* s = singerNamed(state, singer);
        ASSERT_NE(s, nullptr) << state.dump();
        EXPECT_FALSE((*s)["muted"].get<bool>());
        EXPECT_GE((*s)["packets"].get<std::uint64_t>(), packets);
        packets = (*s)["packets"].get<std::uint64_t>();
    }
}

TEST_F(ProcessFaultsTest, TheSoundServerKilledAndRestartedPlaysTheRoomAgain) {
    openRoom();
    auto singer = join("Ada", 440.0);
    {
        MonitorRecorder recorder(speaker);
        expectHeard(recorder, 0, 440.0);
    }
    const nlohmann::json before = host->latest();
    const std::size_t from = host->lines().size();
    const qsizetype mark = singer.process.output().size();

    const auto server = pulseServerPid();
    ASSERT_TRUE(server);
    ASSERT_EQ(::kill(*server, SIGKILL), 0);
    ASSERT_TRUE(waitUntilDead(*server, 10s));
    // The host notices (and keeps trying) before a server answers again.
    ASSERT_TRUE(host->waitFor(
        [](const nlohmann::json& s) { return s["message"].get<std::string>().starts_with("Audio output unavailable: "); },
        10s, from))
        << host->errors();
    ASSERT_TRUE(service("pulseaudio", "start"));  // the same socket and sinks
    const auto restarted = Clock::now();

    MonitorRecorder recorder(speaker);
    expectHeard(recorder, 0, 440.0);
    reportFigure("soundBackAfterServerRestartSeconds", secondsBetween(restarted, Clock::now()));
    expectSameRoom(*host, from, before, "Ada");
    EXPECT_TRUE(stayedJoined(singer.process, mark));
}

TEST_F(ProcessFaultsTest, TheSpeakerInUseGoingAwayMovesTheVoiceToTheNextAndBackWhenItReturns) {
    const std::string next = requireEnvironment("QUAVERLY_TEST_SINK_BLUETOOTH");
    openRoom();
    auto singer = join("Ada", 440.0);
    const nlohmann::json before = host->latest();
    const std::size_t from = host->lines().size();
    const qsizetype mark = singer.process.output().size();
    MonitorRecorder nextRecorder(next);
    // An idle null sink runs ahead of real time: wait until its monitor delivers before the move.
    ASSERT_TRUE(nextRecorder.waitForFrames(0, 4800, 10s));
    {
        MonitorRecorder recorder(speaker);
        expectHeard(recorder, 0, 440.0);
    }
    EXPECT_FALSE(nextRecorder.findOnset(0, 0.02f, 0ms)) << "the voice played on the next speaker before the move";

    unloadSinkModules(speaker);
    const auto unloaded = Clock::now();
    // The server's new default output is the next candidate (no built-in speaker is left).
    EXPECT_EQ(OutputDevices::defaultOutputUID(), next);
    expectHeard(nextRecorder, 0, 440.0);
    reportFigure("soundOnNextSpeakerAfterSeconds", secondsBetween(unloaded, Clock::now()));

    // The built-in speaker back: the voice returns to it.
    restoreBuiltInSpeaker();
    MonitorRecorder recorder(speaker);
    expectHeard(recorder, 0, 440.0);
    expectSameRoom(*host, from, before, "Ada");
    EXPECT_TRUE(stayedJoined(singer.process, mark));
}

}  // namespace
}  // namespace quaverly::test::faults
