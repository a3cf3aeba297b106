// A singer's process that dies or freezes while another sings on: the host lets it go, offers a
// new pairing code, and the other singer stays in the room and is still heard.
#include <csignal>

#include "faults/ProcessFaultsFixture.h"

namespace quaverly::test::faults {
namespace {

TEST_F(ProcessFaultsTest, AKilledSingerLeavesAtOnceAFrozenOneAfterTheLivenessLimitAndTheOtherSingsOn) {
    openRoom();
    MonitorRecorder recorder(speaker);
    auto stayer = join("Bea", 660.0);

    struct Case {
        const char* name;
        int signal;
        double earliest, latest;  // seconds from the signal to the host's line without the singer
    };
    // Killed: the kernel closes the singer's connection and the host lets it go on the spot, long
    // before the liveness limit would. Frozen (a device that hangs, or drops off the network without
    // a word): nothing closes, and the host lets it go once it has heard nothing for the liveness
    // limit of 5 s, at its next once-a-second check; the singer's last heartbeat (one a second) may
    // have come up to a second before the freeze, hence the lower bound of 3.5 s.
    for (const Case& c : {Case{"Ada", SIGKILL, 0.0, 3.0}, Case{"Cy", SIGSTOP, 3.5, 10.0}}) {
        SCOPED_TRACE(c.name);
        auto victim = join(c.name, 440.0);
        const int pid = victim.process.processId();
        ASSERT_GT(pid, 0);
        const std::size_t from = host->lines().size();
        const qsizetype mark = stayer.process.output().size();
        const auto signalled = Clock::now();
        ASSERT_EQ(::kill(pid, c.signal), 0);

        const auto gone =
            host->waitFor([&](const nlohmann::json& s) { return singerNamed(s, c.name) == nullptr; }, 20s, from);
        ASSERT_TRUE(gone) << "the host never let " << c.name << " go";
        const double seconds = secondsBetween(signalled, host->lines()[*gone].readAt);
        reportFigure(std::string(c.signal == SIGKILL ? "killed" : "frozen") + "SingerRemovedAfterSeconds", seconds);
        EXPECT_GE(seconds, c.earliest);
        EXPECT_LE(seconds, c.latest);

        // The other singer was there, live, all along.
        for (std::size_t i = from; i <= *gone; ++i) {
            const auto* other = singerNamed(host->lines()[i].state, "Bea");
            ASSERT_NE(other, nullptr) << host->lines()[i].state.dump();
            EXPECT_FALSE((*other)["muted"].get<bool>());
        }
        // A new pairing code for the free place.
        const auto offered = host->waitFor(
            [](const nlohmann::json& s) { return !s["code"].get<std::string>().empty() && s["port"].get<int>() != 0; },
            10s, *gone);
        ASSERT_TRUE(offered) << host->latest().dump();
        EXPECT_NE(host->lines()[*offered].state["code"], victim.code);

        // Her voice still arrives (a second of packets more) and is heard alone, at its own pitch.
        const auto packets = (*singerNamed(host->lines()[*gone].state, "Bea"))["packets"].get<std::uint64_t>();
        EXPECT_TRUE(host->waitFor(
            [&](const nlohmann::json& s) {
                const auto* other = singerNamed(s, "Bea");
                return other != nullptr && (*other)["packets"].get<std::uint64_t>() >= packets + 200;
            },
            10s, *gone));
        expectHeard(recorder, recorder.frames(), 660.0);
        EXPECT_TRUE(stayedJoined(stayer.process, mark));
        EXPECT_FALSE(lastStatus(stayer.process).value("muted", true));

        if (c.signal == SIGSTOP) ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace quaverly::test::faults
