// The host (`quaverly --headless --json`) and a singer (`quaverly-singer`) in network namespaces of
// their own, joined by a veth pair, with the network between them broken on purpose: the link cut
// for 10 s, and the singer's datagrams to the host delayed by 20 ms +/- 10 ms (so some overtake
// others) and 10 % lost. Both programs reach the private sound server and session bus by their unix
// sockets, which do not depend on the network namespace; nobody needs DNS-SD, singers join by
// address, port and code.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <csignal>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "PulseTestSupport.h"
#include "faults/NamespacedProcess.h"
#include "faults/NetworkNamespaces.h"
#include "session/SessionClient.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json parse(const std::string& line) { return Json::parse(line, nullptr, false); }

// `quaverly --headless --json` in the host's namespace: one JSON state per line on standard
// output; its account of the voice output (buffer reports, totals at the end) on standard error.
class Host {
public:
    explicit Host(const NetworkNamespaces& net, const QStringList& options = {})
        : process_(net.host(), QStringLiteral(QUAVERLY_PATH),
                   QStringList{QStringLiteral("--headless"), QStringLiteral("--json")} + options,
                   {{QStringLiteral("XDG_CONFIG_HOME"), config_.path()}}) {}

    // The first state from line `from` on that satisfies the condition; `at` gets its line.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& condition, std::chrono::milliseconds timeout,
                                std::size_t from = 0, std::size_t* at = nullptr) {
        const auto line = process_.waitForLine(
            [&](const std::string& text) {
                const Json state = parse(text);
                return !state.is_discarded() && condition(state);
            },
            timeout, from);
        if (!line) return std::nullopt;
        if (at) *at = *line;
        return parse(process_.lines()[*line]);
    }
    std::vector<Json> states(std::size_t from = 0) {
        std::vector<Json> all;
        const auto& lines = process_.lines();
        for (std::size_t i = from; i < lines.size(); ++i) all.push_back(parse(lines[i]));
        return all;
    }
    NamespacedProcess& process() { return process_; }

private:
    QTemporaryDir config_;  // no saved settings of the machine's user
    NamespacedProcess process_;
};

bool isOpenRoom(const Json& s) { return s["running"] == true && s["port"] != 0 && !s["code"].get<std::string>().empty(); }

std::function<bool(const Json&)> singing(const std::string& name, std::uint64_t packets = 1) {
    return [=](const Json& s) {
        return s["singers"].size() == 1 && s["singers"][0]["name"] == name && s["singers"][0]["muted"] == false &&
               s["singers"][0]["packets"].get<std::uint64_t>() >= packets;
    };
}

// A singer streaming a tone into the room of this state, joined by address, port and code.
std::unique_ptr<NamespacedProcess> startSinger(const NetworkNamespaces& net, const Json& room, const QString& name) {
    return std::make_unique<NamespacedProcess>(
        net.singer(), QStringLiteral(QUAVERLY_SINGER_PATH),
        QStringList{QStringLiteral("--host"), QString::fromLatin1(NetworkNamespaces::hostAddress), QStringLiteral("--port"),
                    QString::number(room["port"].get<int>()), QStringLiteral("--code"),
                    QString::fromStdString(room["code"].get<std::string>()), QStringLiteral("--name"), name,
                    QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute"), QStringLiteral("--json")});
}

std::function<bool(const std::string&)> singerSays(const std::string& message) {
    return [=](const std::string& line) {
        const Json status = parse(line);
        return !status.is_discarded() && status["message"] == message;
    };
}

class NetworkFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NetworkNamespaces::unavailable()) GTEST_SKIP() << "needs network namespaces: " << *reason;
        net = std::make_unique<NetworkNamespaces>();
        ASSERT_TRUE(net->error().empty()) << net->error();
    }

    std::unique_ptr<NetworkNamespaces> net;
};

// The link goes down for 10 s. Neither side can tell a dead peer from a silent one until the
// liveness limit (5 s without a heartbeat) has passed: then the host frees the singer's slot and
// offers a new code, and the singer says the computer is gone and stops. The singer program ends
// there (it does not rejoin by itself), so once the link is back a new singer joins with the new
// code, and its voice reaches the host.
TEST_F(NetworkFaults, ACutLinkPartsBothSidesAndANewJoinWorksOnceItIsBack) {
    Host host(*net);
    const auto room = host.waitFor(isOpenRoom, 20s);
    ASSERT_TRUE(room) << host.process().transcript();
    auto first = startSinger(*net, *room, QStringLiteral("Ada"));
    std::size_t at = 0;
    ASSERT_TRUE(host.waitFor(singing("Ada"), 20s, 0, &at)) << host.process().transcript() << first->transcript();

    QElapsedTimer cut;
    cut.start();
    ASSERT_TRUE(net->setLink(false)) << net->error();
    const auto alone = host.waitFor([](const Json& s) { return s["singers"].empty(); }, 20s, at, &at);
    const auto removedAfter = cut.elapsed();
    ASSERT_TRUE(alone) << host.process().transcript();
    EXPECT_GE(removedAfter, 4000) << "the host gave up on the singer before the liveness limit";
    EXPECT_EQ(alone->value("running", false), true) << "the room stays open";
    ASSERT_TRUE(first->waitForLine(singerSays(SessionClient::hostGoneText), 20s)) << first->transcript();
    const auto goneAfter = cut.elapsed();
    EXPECT_GE(goneAfter, 4000) << "the singer gave up on the host before the liveness limit";
    EXPECT_EQ(first->waitForExit(10s), 1) << first->transcript();
    std::cout << "[ figures  ] host removed the singer after " << removedAfter << " ms, the singer saw the host gone after "
              << goneAfter << " ms of the cut" << std::endl;

    settle(std::chrono::milliseconds(std::max<qint64>(0, 10000 - cut.elapsed())));  // the cut lasts 10 s
    ASSERT_TRUE(net->setLink(true)) << net->error();
    const auto fresh = host.waitFor([](const Json& s) { return isOpenRoom(s) && s["singers"].empty(); }, 20s, at);
    ASSERT_TRUE(fresh) << host.process().transcript();
    const auto latest = host.states().back();  // the code in force now (a code expires after two minutes)
    auto second = startSinger(*net, isOpenRoom(latest) ? latest : *fresh, QStringLiteral("Bea"));
    // A second of voice arrives (200 packets of 5 ms).
    EXPECT_TRUE(host.waitFor(singing("Bea", 200), 20s, at)) << host.process().transcript() << second->transcript();
    EXPECT_TRUE(second->isRunning()) << second->transcript();
    for (const Json& s : host.states(at)) EXPECT_LE(s["singers"].size(), 1u) << "the old singer came back: " << s.dump();
}

// The figures the host prints on standard error.
struct HostAccount {
    // "Mic 1: 480 buffered frames (waits 7.1 ms, target 7.0 ms: …)", once a second (--diagnostics):
    // the frames buffered, and the largest target in frames.
    std::vector<int> fills;
    std::optional<int> largestTargetFrames;
    std::optional<std::array<long long, 5>> totals;  // starved, underflows, concealed, skipped, dropped
};

HostAccount readAccount(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    static const QRegularExpression fill(QStringLiteral("^Mic 1: (\\d+) buffered frames \\(waits [-\\d.]+ ms, target ([\\d.]+) ms"));
    static const std::array<const char*, 5> names{"starved frames", "underflows", "concealed frames", "skipped frames",
                                                  "dropped packets"};
    HostAccount account;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromStdString(lines[i]);
        if (auto m = fill.match(line); m.hasMatch() && i >= from && i < to) {
            account.fills.push_back(m.captured(1).toInt());
            const int target = int(m.captured(2).toDouble() * 48);
            account.largestTargetFrames = std::max(account.largestTargetFrames.value_or(0), target);
        }
        if (line.startsWith(QStringLiteral("Voice output totals: "))) {
            std::array<long long, 5> figures{};
            bool all = true;
            for (std::size_t k = 0; k < names.size(); ++k) {
                const QRegularExpression field(QStringLiteral("(\\d+) ") + QString::fromLatin1(names[k]));
                const auto m = field.match(line);
                all = all && m.hasMatch();
                if (m.hasMatch()) figures[k] = m.captured(1).toLongLong();
            }
            if (all) account.totals = figures;
        }
    }
    return account;
}

// "impair_queue: seen N dropped D delayed A reordered R held-at-most H"
std::optional<std::array<long long, 5>> readImpairTotals(const std::vector<std::string>& lines) {
    static const QRegularExpression totals(
        QStringLiteral("^impair_queue: seen (\\d+) dropped (\\d+) delayed (\\d+) reordered (\\d+) held-at-most (\\d+)"));
    for (const auto& line : lines)
        if (auto m = totals.match(QString::fromStdString(line)); m.hasMatch()) {
            std::array<long long, 5> figures{};
            for (int k = 0; k < 5; ++k) figures[std::size_t(k)] = m.captured(k + 1).toLongLong();
            return figures;
        }
    return std::nullopt;
}

// For 12 s every datagram the singer sends to the host goes through impair_queue (an NFQUEUE rule
// in the singer's namespace): 10 % are dropped, the rest delayed 20 ms +/- 10 ms, from a fixed
// seed. The host keeps the singer and keeps playing the tone (what passes the path is heard in the
// speaker's monitor), fills the holes (concealed frames, at least most of a packet per dropped one), and
// its jitter buffer, whose target follows the path's lateness, stays within that target plus the
// path's spread of delays (20 ms): a buffer that grew beyond that would be latency the network did
// not ask for.
TEST_F(NetworkFaults, LossAndJitterOnTheVoiceAreConcealedWithinABoundedBuffer) {
    const CommandResult filter = net->inSinger({QStringLiteral("iptables"), QStringLiteral("-S")});
    if (filter.exitCode != 0) GTEST_SKIP() << "needs iptables in a network namespace: " << filter.output;
    const std::string speaker = requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
    setDefaultSink(speaker);
    MonitorRecorder recorder(speaker);

    // The output starts with a 20 ms buffer, large enough that the machine's own hiccups do not
    // move it: the whole recording is played with one output buffer, and what moves is the jitter
    // buffer, which follows the path's lateness.
    Host host(*net, {QStringLiteral("--output-buffer"), QStringLiteral("20"), QStringLiteral("--diagnostics")});
    const auto room = host.waitFor(isOpenRoom, 20s);
    ASSERT_TRUE(room) << host.process().transcript();
    constexpr int queue = 7;
    NamespacedProcess impair(net->singer(), QStringLiteral(QUAVERLY_IMPAIR_PATH),
                             {QStringLiteral("--queue"), QString::number(queue), QStringLiteral("--seed"),
                              QStringLiteral("20261216"), QStringLiteral("--loss"), QStringLiteral("10"),
                              QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--jitter"),
                              QStringLiteral("10")});
    ASSERT_TRUE(impair.waitForLine([](const std::string& l) { return l.starts_with("impair_queue: ready"); }, 10s))
        << impair.transcript();
    auto singer = startSinger(*net, *room, QStringLiteral("Ada"));
    std::size_t at = 0;
    ASSERT_TRUE(host.waitFor(singing("Ada"), 20s, 0, &at)) << host.process().transcript() << singer->transcript();

    const QStringList rule{QStringLiteral("OUTPUT"), QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-d"),
                           QString::fromLatin1(NetworkNamespaces::hostAddress), QStringLiteral("-j"),
                           QStringLiteral("NFQUEUE"), QStringLiteral("--queue-num"), QString::number(queue)};
    const CommandResult added = net->inSinger(QStringList{QStringLiteral("iptables"), QStringLiteral("-A")} + rule);
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const std::size_t accountFrom = host.process().errorLines().size();
    const std::size_t statesFrom = host.process().lines().size();
    const std::size_t heardFrom = recorder.frames();
    settle(12s);
    const std::size_t accountTo = host.process().errorLines().size();
    const std::size_t statesTo = host.process().lines().size();
    const std::size_t heardTo = recorder.frames();
    const CommandResult removed = net->inSinger(QStringList{QStringLiteral("iptables"), QStringLiteral("-D")} + rule);
    EXPECT_EQ(removed.exitCode, 0) << removed.output;

    impair.signal(SIGTERM);
    EXPECT_EQ(impair.waitForExit(10s), 0) << impair.transcript();
    EXPECT_TRUE(singer->isRunning()) << singer->transcript();
    singer->signal(SIGINT);
    EXPECT_EQ(singer->waitForExit(10s), 0) << singer->transcript();
    const auto during = host.states(statesFrom);
    for (std::size_t i = 0; i < statesTo - statesFrom; ++i)
        EXPECT_TRUE(during[i]["running"] == true && during[i]["singers"].size() == 1 &&
                    during[i]["singers"][0]["name"] == "Ada" && during[i]["singers"][0]["muted"] == false)
            << "the singer left the room under loss: " << during[i].dump();
    host.process().signal(SIGTERM);
    EXPECT_EQ(host.process().waitForExit(10s), 0) << host.process().transcript();

    // The path was impaired as asked: about one packet in ten dropped, the rest held and reordered.
    const auto path = readImpairTotals(impair.lines());
    ASSERT_TRUE(path) << impair.transcript();
    const auto [seen, dropped, delayed, reordered, mostHeld] = *path;
    EXPECT_GE(seen, 1200) << "12 s of 5 ms packets";
    EXPECT_NEAR(double(dropped) / double(seen), 0.10, 0.03);
    EXPECT_EQ(delayed, seen - dropped);
    EXPECT_GT(reordered, 0);

    // The host kept playing: of the voice that came through the path, nearly all is heard. Judged
    // over 5 ms blocks of the speaker's monitor against the share of 5 ms packets the path let
    // through in the same stretch (about 90 %; less when the singer itself, on a busy machine, now
    // and then sends nothing for a while). The margin is for packets that come too late for the
    // jitter buffer's target and for the output's own hiccups under load.
    ASSERT_GT(heardTo, heardFrom + 10 * 48000) << "the monitor recorded too little";
    const std::vector<float> heard = recorder.channel(0, heardFrom, heardTo - heardFrom);
    std::size_t blocks = 0, voiced = 0;
    int gap = 0, longestGap = 0;  // milliseconds without the voice
    for (std::size_t block = 0; block + 240 <= heard.size(); block += 240, ++blocks) {
        double energy = 0;
        for (std::size_t i = block; i < block + 240; ++i) energy += double(heard[i]) * heard[i];
        const bool on = energy / 240 >= 1e-4;
        voiced += on ? 1 : 0;
        gap = on ? 0 : gap + 5;
        longestGap = std::max(longestGap, gap);
    }
    const double voicedShare = double(voiced) / double(blocks);
    const double passedShare = std::min(1.0, double(delayed) / double(blocks));
    EXPECT_GE(voicedShare, passedShare - 0.15) << "the host's account:\n" << host.process().transcript();

    const HostAccount account = readAccount(host.process().errorLines(), accountFrom, accountTo);
    ASSERT_TRUE(account.largestTargetFrames && account.totals) << host.process().transcript();
    const auto [starved, underflows, concealed, skipped, queueDrops] = *account.totals;
    // Every packet lost on the path leaves a 240-frame hole; most of it is filled, the rest may fall
    // into a backlog the buffer skipped.
    EXPECT_GE(concealed, dropped * 240 / 2);
    ASSERT_GE(account.fills.size(), 8u) << "a buffer report every second";
    const int fullest = *std::max_element(account.fills.begin(), account.fills.end());
    const int bound = *account.largestTargetFrames + 20 * 48;  // the target plus the path's 20 ms spread
    EXPECT_LE(fullest, bound) << "frames buffered at most";

    std::cout << "[ figures  ] path: " << seen << " seen, " << dropped << " dropped, " << delayed << " delayed, "
              << reordered << " overtaken, " << mostHeld << " held at most; host: " << concealed << " concealed, "
              << skipped << " skipped, " << starved << " starved frames, " << underflows << " underflows, "
              << queueDrops << " queue drops; fill " << *std::min_element(account.fills.begin(), account.fills.end())
              << ".." << fullest << " frames (bound " << bound << "); voice in " << int(voicedShare * 100)
              << " % of the 5 ms blocks (" << int(passedShare * 100) << " % passed the path), longest gap "
              << longestGap << " ms" << std::endl;
}

}  // namespace
}  // namespace quaverly::test
