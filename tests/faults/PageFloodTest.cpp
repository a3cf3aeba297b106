// A flood at the singer page's port while a browser sings: `quaverly --headless --json
// --diagnostics` runs as a process of its own on the private sound server, Debian's Chromium
// (tests/web/driver) sings a tone into it through the page, and a PageFlooder in this program keeps
// half-open, slow, idle, silent, garbage and connect-close connections coming at the port for 20 s
// (some 800), more at once than the server has places for.
//
// What must hold:
// - no hole from it: the host's own account of the voice output ("Voice output totals": its hole
//   events, every stretch a live singer did not play as sent, in which voice went missing and was
//   concealed) grows over the flood no faster than over a quiet window of the same length before
//   it, give or take the few holes a machine shared with Chromium makes by itself; the page drops
//   none of its packets (it only does when the server has not read its WebSocket for 200 ms),
//   keeps sending at the voice's pace, stays in the room, and the host keeps listing the singer
//   live;
// - a phone can still load the page during the flood and after it: GET / answers 200 with the
//   page, under the host's own certificate;
// - the host's open descriptors stay within the server's caps during the flood, and once the
//   flooder stops sending (but keeps every socket open, so that only the host's deadlines can free
//   them) they come back to what they were before, within the quiet window's own wobble.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/prctl.h>
#include <unistd.h>

#include "BrowserDriver.h"
#include "PulseTestSupport.h"
#include "faults/PageFlooder.h"
#include "faults/ProcessFigures.h"
#include "support/Wait.h"
#include "web/SingerPageServer.h"

namespace quaverly::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto quietWindow = 20s;
constexpr auto floodWindow = 20s;
// Hole events a busy machine makes by itself over a flood's length, beyond the quiet window's rate.
constexpr double machineHoles = 3;
// The longest the host may hold a flooder's connection once nothing more comes: the idle deadline
// of a kept connection, with time for the close to reach the event loop on a busy machine.
constexpr auto releaseDeadline = std::chrono::milliseconds(SingerPageServer::idleDeadlineMs) + 15s;

// `quaverly --headless --json --diagnostics` with folders of its own: its JSON lines, and its
// account on standard error, read as they come.
class DiagnosedHost {
public:
    explicit DiagnosedHost(const QString& home) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        process_.setProcessEnvironment(environment);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QStringLiteral(QUAVERLY_PATH),
                       {QStringLiteral("--headless"), QStringLiteral("--json"), QStringLiteral("--diagnostics")});
        EXPECT_TRUE(process_.waitForStarted(10000)) << process_.errorString().toStdString();
    }
    ~DiagnosedHost() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    // Reads what has arrived; `onLine` sees every JSON line.
    void read(const std::function<void(const nlohmann::json&)>& onLine = {}) {
        while (process_.canReadLine()) {
            auto line = nlohmann::json::parse(process_.readLine().trimmed().toStdString(), nullptr, false);
            if (line.is_discarded()) continue;
            last_ = line;
            if (onLine) onLine(line);
        }
        pending_ += process_.readAllStandardError().toStdString();
        static const std::regex holes("^Voice output totals: (\\d+) hole events?\\b");
        static const std::regex concealed("\\b(\\d+) concealed frames?\\b");
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
            const std::string line = pending_.substr(0, end);
            account_ += line + "\n";
            std::smatch match, concealedMatch;
            if (!std::regex_search(line, match, holes) || !std::regex_search(line, concealedMatch, concealed)) continue;
            const std::int64_t events = std::stoll(match[1]), frames = std::stoll(concealedMatch[1]);
            if (totalsSeen_ && events > holeEvents_) {
                // A report whose holes concealed something had voice missing (all its new events are
                // counted so, to err on the strict side); one that only skipped did not.
                const bool missing = frames > concealedFrames_;
                (missing ? missingEvents_ : skipEvents_) += events - holeEvents_;
                holesRead_.push_back({Steady::now(), events - holeEvents_, missing});
            }
            holeEvents_ = events;
            concealedFrames_ = frames;
            totalsSeen_ = true;
        }
    }
    bool waitFor(const std::function<bool(const nlohmann::json&)>& condition, std::chrono::milliseconds timeout) {
        bool found = false;
        waitUntil(
            [&] {
                read([&](const nlohmann::json& line) { found = found || condition(line); });
                return found;
            },
            timeout);
        return found;
    }
    const nlohmann::json& last() const { return last_; }
    // The output's hole events since its first report, as the host printed them (it prints its
    // totals with its first report and whenever they move): those in which voice went missing
    // (concealed), and those in which the playout only skipped a backlog over its target (which it
    // also does on its own after seeing slack, flood or not).
    std::int64_t missingEvents() const { return missingEvents_; }
    std::int64_t skipEvents() const { return skipEvents_; }
    bool totalsSeen() const { return totalsSeen_; }
    // When the test read each growth of the hole events (the host reports once a second), by how
    // much, and whether voice went missing.
    struct HolesRead {
        Steady::time_point at;
        std::int64_t events;
        bool missing;
    };
    const std::vector<HolesRead>& holesRead() const { return holesRead_; }
    const std::string& account() const { return account_; }
    pid_t pid() const { return pid_t(process_.processId()); }
    bool running() const { return process_.state() == QProcess::Running; }
    // How it ended, for a failure's message.
    std::string endText() const {
        if (running()) return "still running";
        return process_.exitStatus() == QProcess::CrashExit ? "crashed (or killed)"
                                                             : "exited with " + std::to_string(process_.exitCode());
    }

private:
    QProcess process_;
    nlohmann::json last_;
    std::string pending_, account_;
    std::int64_t holeEvents_ = 0, concealedFrames_ = 0, missingEvents_ = 0, skipEvents_ = 0;
    bool totalsSeen_ = false;
    std::vector<HolesRead> holesRead_;
};

bool browserSingerLive(const nlohmann::json& state) {
    return state.contains("singers") && state["singers"].size() == 1 && state["singers"][0].value("name", "") == "Ada" &&
           !state["singers"][0].value("muted", true);
}

int descriptorsOf(pid_t pid) { return processFigures(pid).descriptors; }

// CPU seconds (user and system) the host's thread of that name has used, for the figures.
double threadSeconds(pid_t pid, const std::string& name) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + "/" + task + "/comm");
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed().toStdString() != name) continue;
        QFile stat(tasks + "/" + task + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) return 0;
        const QByteArray line = stat.readAll();
        // Fields after the command name (in parentheses): utime and stime are the 12th and 13th.
        const auto fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) return 0;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

TEST(PageFloodTest, AFloodAtThePagePortLeavesABrowserSingerWholeAndTheHostsDescriptorsBounded) {
    const std::string builtin = requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
    setDefaultSink(builtin);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Longer than the whole test: Chromium loops the file with a gap.
    const QString tone = home.path() + QStringLiteral("/tone.wav");
    QProcess sox;
    sox.start(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "180", "sine", "440",
                                      "vol", "0.5"});
    ASSERT_TRUE(sox.waitForFinished(30000) && sox.exitCode() == 0) << sox.readAllStandardError().toStdString();

    DiagnosedHost host(home.path());
    ASSERT_TRUE(host.waitFor([](const auto& s) { return !s.value("browserURI", std::string()).empty(); }, 20s))
        << host.account();
    const std::string link = host.last()["browserURI"];
    std::smatch portMatch;
    ASSERT_TRUE(std::regex_search(link, portMatch, std::regex(":(\\d+)/#"))) << link;
    const auto port = std::uint16_t(std::stoi(portMatch[1]));
    const std::string pin = publicKeyHashOf(home.path() + QStringLiteral("/data/quaverly/web-certificate.pem"));
    ASSERT_FALSE(pin.empty());

    BrowserDriver browser(link, pin, tone);
    ASSERT_TRUE(browser.ok({{"op", "waitFor"}, {"state", "start"}, {"timeoutMs", 20000}}));
    ASSERT_TRUE(browser.ok({{"op", "join"}, {"name", "Ada"}}));
    ASSERT_TRUE(browser.ok({{"op", "waitFor"}, {"state", "room"}, {"timeoutMs", 20000}})) << browser.errors();
    ASSERT_TRUE(browser.ok({{"op", "mic"}}));
    ASSERT_TRUE(host.waitFor(browserSingerLive, 20s)) << host.last().dump() << "\n" << browser.errors();
    // Settled: two seconds of voice sent, and the host's account running.
    ASSERT_TRUE(browser.ok({{"op", "waitFor"}, {"js", "quaverlyPage.packetsSent > 400"}, {"timeoutMs", 20000}}));
    ASSERT_TRUE(waitUntil(
        [&] {
            host.read();
            return host.totalsSeen();
        },
        10s))
        << host.account();

    auto pageFigures = [&] { return browser.state()["page"]; };
    bool singerLeft = false;  // a JSON line without the singer live, from the quiet window on
    auto watch = [&](const nlohmann::json& state) { singerLeft = singerLeft || !browserSingerLive(state); };
    // Pumps the host's output for `length`, calling `each` every 100 ms or so.
    auto during = [&](std::chrono::milliseconds length, const std::function<void()>& each) {
        const auto end = Steady::now() + length;
        auto next = Steady::now();
        waitUntil(
            [&] {
                host.read(watch);
                if (Steady::now() >= next) {
                    each();
                    next = Steady::now() + 100ms;
                }
                return Steady::now() >= end;
            },
            length + 10s);
    };

    // The quiet window: the holes a machine this busy makes without a flood, and how much the
    // host's descriptors move by themselves.
    const std::int64_t quietMissingBefore = host.missingEvents(), quietSkipsBefore = host.skipEvents();
    int quietLeast = descriptorsOf(host.pid()), quietMost = quietLeast;
    during(quietWindow, [&] {
        const int now = descriptorsOf(host.pid());
        quietLeast = std::min(quietLeast, now);
        quietMost = std::max(quietMost, now);
    });
    host.read(watch);
    ASSERT_TRUE(host.running() && !singerLeft) << "before the flood, the host " << host.endText() << "\n"
                                               << host.last().dump() << "\n" << host.account();
    const std::int64_t quietHoles = host.missingEvents() - quietMissingBefore;
    const std::int64_t quietSkips = host.skipEvents() - quietSkipsBefore;
    const int descriptorsBefore = descriptorsOf(host.pid());
    const auto pageBefore = pageFigures();
    const double webSecondsBefore = threadSeconds(host.pid(), "quaverly.web");

    // The flood, with a page load every 2.5 s.
    const std::int64_t floodMissingBefore = host.missingEvents(), floodSkipsBefore = host.skipEvents();
    const auto floodStart = Steady::now();
    int mostDescriptors = descriptorsBefore;
    std::vector<PageLoad> loads;
    auto nextLoad = Steady::now() + 1s;
    PageFlooder::Rates rates;
    rates.pushedOutBefore = std::chrono::milliseconds(SingerPageServer::firstRequestDeadlineMs) - 1s;
    std::optional<PageFlooder> flooder(std::in_place, port, rates);
    during(floodWindow, [&] {
        mostDescriptors = std::max(mostDescriptors, descriptorsOf(host.pid()));
        if (Steady::now() >= nextLoad) {
            loads.push_back(loadPage(port, 5s));
            nextLoad = Steady::now() + 2500ms;
        }
    });
    const auto floodTotals = flooder->totals();
    const double webShare = 100.0 * (threadSeconds(host.pid(), "quaverly.web") - webSecondsBefore) /
                            std::chrono::duration<double>(Steady::now() - floodStart).count();

    // The flooder stops opening and sending, and keeps every socket it has, so that the host must
    // let go of them by its own deadlines. Released: the host has closed every connection the
    // flooder still holds, and its descriptors are back within what they were in the quiet window.
    flooder->walkAway();
    int descriptorsAfter = 0, stillHeld = 0;
    const auto walkedAway = Steady::now();
    const bool released = waitUntil(
        [&] {
            host.read(watch);
            descriptorsAfter = descriptorsOf(host.pid());
            stillHeld = flooder->totals().held;
            mostDescriptors = std::max(mostDescriptors, descriptorsAfter);
            return stillHeld == 0 && descriptorsAfter <= std::max(quietMost, descriptorsBefore);
        },
        releaseDeadline);
    const double releaseSeconds = std::chrono::duration<double>(Steady::now() - walkedAway).count();
    host.read(watch);
    const std::int64_t floodHoles = host.missingEvents() - floodMissingBefore;
    const std::int64_t floodSkips = host.skipEvents() - floodSkipsBefore;
    const double floodSeconds = std::chrono::duration<double>(Steady::now() - floodStart).count();
    const auto pageAfter = pageFigures();
    const PageLoad loadAfter = loadPage(port, 5s);
    flooder.reset();

    std::printf("[ figures  ] flood: %s\n", floodTotals.text().c_str());
    std::printf("[ figures  ] host descriptors: %d..%d in the quiet window, %d before the flood, at most %d, "
                "%d after %.1f s (the flooder still holding %d sockets)\n",
                quietLeast, quietMost, descriptorsBefore, mostDescriptors, descriptorsAfter, releaseSeconds,
                stillHeld);
    std::string when;
    for (const auto& read : host.holesRead())
        when += " " + std::to_string(read.events) + (read.missing ? " missing" : " skipping") + " at " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(read.at - floodStart).count()) +
                " ms;";
    std::printf("[ figures  ] hole events with voice missing (and skips only): %lld (%lld) in the quiet %lld s, "
                "%lld (%lld) in the flood's %.1f s (read, from the flood's start:%s); the host's web thread busy "
                "%.1f %% of the flood\n",
                static_cast<long long>(quietHoles), static_cast<long long>(quietSkips),
                static_cast<long long>(quietWindow.count()), static_cast<long long>(floodHoles),
                static_cast<long long>(floodSkips), floodSeconds, when.c_str(), webShare);
    std::printf("[ figures  ] page before %s\n[ figures  ] page after  %s\n", pageBefore.dump().c_str(),
                pageAfter.dump().c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty("flood_connections", int(floodTotals.connected));
    ::testing::Test::RecordProperty("descriptors_before", descriptorsBefore);
    ::testing::Test::RecordProperty("descriptors_most", mostDescriptors);
    ::testing::Test::RecordProperty("descriptors_after", descriptorsAfter);
    ::testing::Test::RecordProperty("hole_events_quiet", int(quietHoles));
    ::testing::Test::RecordProperty("hole_events_flood", int(floodHoles));

    // The flood was what it says: hundreds of connections, more at once than the server has places
    // (it gave the oldest half-open ones' places away before their deadline).
    EXPECT_GE(floodTotals.connected, 300u) << floodTotals.text();
    EXPECT_GT(floodTotals.pushedOut, 0u) << floodTotals.text();
    EXPECT_GT(floodTotals.slowBytes, 0u) << floodTotals.text();
    EXPECT_GT(floodTotals.pagesServed, 0u) << floodTotals.text();
    EXPECT_GT(floodTotals.upgrades, 0u) << floodTotals.text();

    // No hole from it. What a flood that stalls the gateway makes is voice missing at every stall,
    // dozens of holes. A machine shared with Chromium has a few of its own, flood or not (20 s
    // windows with the flooder pointed at a closed port had up to two here, the quiet windows
    // before them as many), so the flood's count is held to the quiet window's rate with room for
    // those. The playout's skips of a backlog are left out: it also makes them on its own, every
    // few seconds once it has seen slack, to bring the delay down.
    const double allowed =
        double(quietHoles) * floodSeconds / std::chrono::duration<double>(quietWindow).count() + machineHoles;
    EXPECT_LE(double(floodHoles), allowed) << host.account();
    EXPECT_FALSE(singerLeft) << "the host " << host.endText() << "\n" << host.last().dump() << "\n" << host.account();
    EXPECT_EQ(pageAfter.value("state", ""), "room") << pageAfter.dump() << "\n" << browser.errors();
    EXPECT_EQ(pageAfter.value("packetsDropped", -1), pageBefore.value("packetsDropped", -2))
        << "the page dropped packets: its WebSocket was not read";
    // 200 packets a second; Chromium's fake microphone itself loses time on a busy machine.
    const double packetRate =
        double(pageAfter.value("packetsSent", 0) - pageBefore.value("packetsSent", 0)) / floodSeconds;
    EXPECT_GT(packetRate, 150.0) << pageBefore.dump() << " -> " << pageAfter.dump();

    // A phone could load the page all along.
    ASSERT_FALSE(loads.empty());
    double slowest = 0;
    for (const PageLoad& load : loads) {
        EXPECT_EQ(load.status, 200) << load.error;
        EXPECT_GT(load.bodyBytes, 0u);
        EXPECT_EQ(load.publicKeyHash, pin);
        slowest = std::max(slowest, load.milliseconds);
    }
    EXPECT_EQ(loadAfter.status, 200) << loadAfter.error;
    std::printf("[ figures  ] %zu page loads during the flood, the slowest %.0f ms; after it %.0f ms\n", loads.size(),
                slowest, loadAfter.milliseconds);

    // Descriptors: bounded by the server's places during the flood, and back once its deadlines
    // have passed.
    EXPECT_LE(mostDescriptors, quietMost + int(SingerPageServer::maximumConnections) +
                                   int(SingerPageServer::maximumSingers));
    EXPECT_TRUE(released) << descriptorsAfter << " descriptors and " << stillHeld << " of the flooder's connections "
                          << releaseSeconds << " s after the flood; " << quietLeast << ".." << quietMost
                          << " in the quiet window";
}

}  // namespace
}  // namespace quaverly::test
