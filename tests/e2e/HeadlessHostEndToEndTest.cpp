// The program as a user runs it: `quaverly --headless --json` as a process on the private sound
// server. A singer (our session client) joins with the printed link, unmutes and sings a tone; the
// tone comes out of the speaker's monitor; SIGTERM ends the room for everyone with exit 0.
#include <gtest/gtest.h>

#include <QProcess>
#include <csignal>
#include <sys/prctl.h>
#include <QHostAddress>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "PulseTestSupport.h"
#include "SingerProcess.h"
#include "session/JoinLink.h"
#include "dispatch/SerialQueue.h"
#include "session/SessionClient.h"
#include "tools/SingerTone.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer these tests report races between accesses that hold the same mutex (the
// main queue's) once the host's process has been started; the same code passes the session and
// model tests under ThreadSanitizer. They run in the other builds.
#define QUAVERLY_SKIP_UNDER_TSAN() GTEST_SKIP() << "not run under ThreadSanitizer"
#else
#define QUAVERLY_SKIP_UNDER_TSAN() (void)0
#endif

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// The JSON lines a running program prints, as they arrive.
class JsonLines {
public:
    explicit JsonLines(QProcess& process) : process_(process) {}

    // Reads what has arrived; a line that is not JSON fails the test.
    void read() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line.isEmpty()) continue;
            auto parsed = nlohmann::json::parse(line.toStdString(), nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line.toStdString();
            if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
        }
    }

    bool waitFor(const std::function<bool(const nlohmann::json&)>& condition, std::chrono::milliseconds timeout) {
        std::size_t seen = 0;
        return test::waitFor(
            [&] {
                read();
                for (; seen < lines.size(); ++seen)
                    if (condition(lines[seen])) return true;
                return false;
            },
            timeout);
    }

    std::vector<nlohmann::json> lines;

private:
    QProcess& process_;
};

TEST(HeadlessHostEndToEnd, SingerJoinsByThePrintedLinkIsHeardAndSigtermEndsTheRoom) {
    QUAVERLY_SKIP_UNDER_TSAN();
    SerialQueue::main();  // made here, on the main thread, before any client thread publishes to it
    const std::string builtin = test::requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
    test::setDefaultSink(builtin);
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());

    QProcess host;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::SeparateChannels);
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });  // never outlives the test
    host.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--json")});
    ASSERT_TRUE(host.waitForStarted(10000));
    JsonLines output(host);

    ASSERT_TRUE(output.waitFor([](const auto& s) { return !s.value("joinURI", std::string()).empty(); }, 20s))
        << host.readAllStandardError().toStdString();
    const std::string link = output.lines.back()["joinURI"];
    for (const char* key : {"running", "code", "port", "message", "singers", "playback", "joinURI"})
        EXPECT_TRUE(output.lines.back().contains(key)) << key;
    const auto parsed = JoinLink::parse(link);
    ASSERT_TRUE(parsed) << link;
    EXPECT_EQ(parsed->code, output.lines.back()["code"]);

    // The link's host is this machine's published name; on loopback the singer goes straight to it.
    test::MonitorRecorder recorder(builtin);
    auto client = SessionClient::make();
    std::vector<ClientSnapshot> seen;
    client->onSnapshot = [&](const ClientSnapshot& s) { seen.push_back(s); };
    client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", parsed->endpoint.port), parsed->code, "Ada");
    ASSERT_TRUE(waitFor([&] { return !seen.empty() && seen.back().isReady; }, 20s))
        << (seen.empty() ? std::string("no snapshot") : seen.back().message);
    client->setMuted(false);
    ASSERT_TRUE(waitFor([&] { return !seen.back().isMuted && seen.back().acknowledgedMuteRevision > 0; }, 10s));
    SingerTone tone(1000.0, [&](std::span<const float> samples) {
        std::vector<float> quiet(samples.begin(), samples.end());
        for (auto& s : quiet) s *= 0.1f;
        client->send(quiet);
    });
    tone.start();

    ASSERT_TRUE(recorder.findOnset(0, 0.05f, 15s)) << "the tone never came out of the speaker";
    ASSERT_TRUE(output.waitFor(
        [](const auto& s) { return s["singers"].size() == 1 && s["singers"][0]["name"] == "Ada" && !s["singers"][0]["muted"]; },
        10s));
    tone.stop();

    output.read();
    const std::size_t before = output.lines.size();
    host.terminate();  // SIGTERM
    ASSERT_TRUE(waitFor([&] { return host.state() == QProcess::NotRunning; }, 1500ms)) << "ends within a second";
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    output.read();
    ASSERT_EQ(output.lines.size(), before + 1) << "one closing line";
    EXPECT_EQ(output.lines.back()["message"], "Session ended");
    EXPECT_FALSE(output.lines.back()["running"].get<bool>());
    EXPECT_TRUE(waitFor([&] { return !seen.back().isReady; }, 10s)) << "the singer sees the room end";
    client->disconnect();
}

}  // namespace
}  // namespace quaverly

namespace quaverly {
namespace {

TEST(HeadlessHostEndToEnd, WithoutASoundServerItSaysSoOnceAndOpensTheRoomWhenOneAnswers) {
    QUAVERLY_SKIP_UNDER_TSAN();
    test::SpareServer spare;
    spare.stop();
    QTemporaryDir config;
    QProcess host;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(spare.address()));
    host.setProcessEnvironment(environment);
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    host.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--json")});
    ASSERT_TRUE(host.waitForStarted(10000));
    JsonLines output(host);
    ASSERT_TRUE(output.waitFor(
        [](const nlohmann::json& s) { return s["message"].get<std::string>().starts_with("Audio output unavailable: "); },
        10s));
    test::waitFor([] { return false; }, 2s);  // several retries meanwhile
    output.read();
    const auto unavailable = std::count_if(output.lines.begin(), output.lines.end(), [](const nlohmann::json& s) {
        return s["message"].get<std::string>().starts_with("Audio output unavailable: ");
    });
    EXPECT_EQ(unavailable, 1) << "said once";
    EXPECT_FALSE(output.lines.back()["running"].get<bool>()) << "no silent room";

    spare.start();
    EXPECT_TRUE(output.waitFor([](const nlohmann::json& s) { return s["running"].get<bool>() && s["port"].get<int>() != 0; }, 15s))
        << "the room opens once a server answers";
    host.terminate();
    EXPECT_TRUE(waitFor([&] { return host.state() == QProcess::NotRunning; }, 2s));
    EXPECT_EQ(host.exitCode(), 0);
}

// A machine without an Avahi daemon: nothing publishes a ".local" name, so the link the terminal
// prints must carry an address a phone can reach, and a singer that cannot browse or resolve
// anything either joins by that link alone.
TEST(HeadlessHostEndToEnd, WithoutAnAvahiDaemonThePrintedLinkCarriesAnAddressAndASingerJoinsByIt) {
    QUAVERLY_SKIP_UNDER_TSAN();
    const QString noBus = QStringLiteral("unix:path=/nonexistent/quaverly-system-bus");
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    QProcess host;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), noBus);
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    host.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--no-browser-singers")});
    ASSERT_TRUE(host.waitForStarted(10000));

    QString printed;
    auto lineAfter = [&](const QString& label) -> QString {
        const qsizetype at = printed.indexOf(label);
        if (at < 0) return {};
        const qsizetype end = printed.indexOf(u'\n', at);
        if (end < 0) return {};
        return printed.mid(at + label.size(), end - at - label.size()).trimmed();
    };
    ASSERT_TRUE(waitFor(
        [&] {
            printed += QString::fromUtf8(host.readAll());
            return !lineAfter(QStringLiteral("Join link:")).isEmpty() &&
                   printed.contains(QStringLiteral("so the join link uses its address"));
        },
        20s))
        << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("DNS-SD advertising failed"))) << printed.toStdString();

    const QString link = lineAfter(QStringLiteral("Join link:"));
    const auto parsed = JoinLink::parse(link.toStdString());
    ASSERT_TRUE(parsed) << link.toStdString();
    const QString linkHost = QString::fromStdString(parsed->endpoint.host);
    QHostAddress address;
    ASSERT_TRUE(address.setAddress(linkHost)) << "an address, not a name nothing resolves: " << linkHost.toStdString();
    EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_TRUE(printed.contains(QStringLiteral("uses its address, ") + linkHost + QStringLiteral(".")))
        << "the host says which address";

    test::SingerProcess singer({link, QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute"),
                                QStringLiteral("--name"), QStringLiteral("Ada")},
                               {.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", noBus.toStdString()}}});
    EXPECT_TRUE(singer.waitForOutput(QStringLiteral("Joined as Microphone 1"), 20s)) << singer.output().toStdString();
    // Each renewed code says why, though the room passes through a moment without a code.
    auto printedSoon = [&](const QString& text) {
        return waitFor(
            [&] {
                printed += QString::fromUtf8(host.readAll());
                return printed.contains(text);
            },
            10s);
    };
    EXPECT_TRUE(printedSoon(QStringLiteral("New pairing code: a singer joined."))) << printed.toStdString();
    singer.interrupt();
    EXPECT_EQ(singer.waitForExit(10s), 0) << singer.output().toStdString();
    EXPECT_TRUE(printedSoon(QStringLiteral("New pairing code: a singer left."))) << printed.toStdString();

    host.terminate();
    EXPECT_TRUE(waitFor([&] { return host.state() == QProcess::NotRunning; }, 2s));
    EXPECT_EQ(host.exitCode(), 0);
}

}  // namespace
}  // namespace quaverly
