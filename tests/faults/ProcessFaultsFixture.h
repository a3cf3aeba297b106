#pragma once
// A room on the real programs: `quaverly --headless --json` on this program's private services and
// `quaverly-singer` processes that join it by its printed link and sing a tone.
#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PulseTestSupport.h"
#include "e2e/SingerProcess.h"
#include "faults/HostProcess.h"

namespace quaverly::test::faults {

using namespace std::chrono_literals;

// Seconds from `start` to `end`.
double secondsBetween(Clock::time_point start, Clock::time_point end);

// Prints one measured figure beside the test's output (and into its XML report).
void reportFigure(const std::string& name, double value);

// The first stretch of sound in the monitor at or after frame `from` is at the given pitch (or at
// any pitch, for voices mixed together).
constexpr double anyPitch = 0.0;
void expectHeard(const MonitorRecorder& recorder, std::size_t from, double hertz,
                 std::chrono::milliseconds timeout = 20s);

// The latest JSON status line a --json singer printed.
nlohmann::json lastStatus(SingerProcess& singer);
// A --json singer printed no status line that was not joined after position `mark` of its output.
::testing::AssertionResult stayedJoined(SingerProcess& singer, qsizetype mark);

class ProcessFaultsTest : public ::testing::Test {
protected:
    struct Joined {
        SingerProcess& process;
        std::string code;  // the pairing code it joined with
    };
    struct JoinOptions {
        bool live = true;       // --unmute
        bool terminal = false;  // on a pseudo-terminal, taking keys (otherwise --json on pipes)
    };

    // Every test starts with the built-in speaker there and the default, as the service makes it.
    void SetUp() override;
    void TearDown() override { restoreBuiltInSpeaker(); }
    void restoreBuiltInSpeaker();

    // Starts the host (with extra environment variables) and waits for its published invite.
    void openRoom(const std::map<QString, QString>& environment = {});
    // A singer joins by the host's current link, singing a tone; waits until the host lists it
    // (live, unless asked otherwise).
    Joined join(const std::string& name, double hertz, JoinOptions options);
    Joined join(const std::string& name, double hertz) { return join(name, hertz, JoinOptions{}); }

    std::string speaker;  // the built-in null sink, which the host picks
    std::optional<HostProcess> host;
    std::vector<std::unique_ptr<SingerProcess>> singers;  // ended before the host
};

}  // namespace quaverly::test::faults
