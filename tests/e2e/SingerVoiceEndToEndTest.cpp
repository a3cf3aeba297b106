// The command-line singer against the program as a user runs it (`quaverly --headless --json` on
// the private sound server and the private Avahi daemon): a sound file at another rate, and a
// microphone (a null sink's monitor fed with a tone), are heard at their pitch in the speaker's
// monitor; the printed link's ".local" name resolves through Avahi; a room is found and joined by
// browsing the local network; an input that goes away mutes the singer, which stays in the room
// and picks the input up again when it is back.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <numbers>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/prctl.h>

#include "PulseTestSupport.h"
#include "dispatch/SerialQueue.h"
#include "e2e/SingerProcess.h"

namespace quaverly::test {
namespace {

using namespace std::chrono_literals;

// Writes `seconds` of a sine at `rate` Hz with `channels` channels, 16-bit.
void writeTone(const QString& path, int rate, int channels, double hertz, double seconds, float amplitude) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = (path.endsWith(QStringLiteral(".flac")) ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = std::size_t(seconds * rate);
    std::vector<float> samples(frames * std::size_t(channels));
    for (std::size_t frame = 0; frame < frames; ++frame)
        for (int channel = 0; channel < channels; ++channel)
            samples[frame * std::size_t(channels) + std::size_t(channel)] =
                amplitude * float(std::sin(2 * std::numbers::pi * hertz * double(frame) / rate));
    EXPECT_EQ(sf_writef_float(file, samples.data(), sf_count_t(frames)), sf_count_t(frames));
    sf_close(file);
}

// `quaverly --headless --json` on the private services; its latest JSON line.
class HeadlessHost {
public:
    HeadlessHost() {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
        process_.setProcessEnvironment(environment);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--json")});
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~HeadlessHost() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
    }

    // Waits for a line that satisfies the condition and returns it.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& condition,
                                          std::chrono::milliseconds timeout = 20s) {
        std::optional<nlohmann::json> found;
        test::waitFor(
            [&] {
                while (process_.canReadLine()) {
                    auto line = nlohmann::json::parse(process_.readLine().trimmed().toStdString(), nullptr, false);
                    if (!line.is_discarded() && condition(line)) found = std::move(line);
                }
                return found.has_value();
            },
            timeout);
        return found;
    }
    // An invite whose link names the host as the private Avahi daemon publishes it
    // (quaverly-test.local). Until the daemon has told the host its name, the link carries the
    // system's host name, which only a real network's daemon would answer for.
    std::optional<nlohmann::json> waitForInvite() { return waitFor(hasPublishedLink); }
    static bool hasPublishedLink(const nlohmann::json& s) {
        return s.value("joinURI", std::string()).find("host=quaverly-test.local&") != std::string::npos;
    }

private:
    QTemporaryDir config_;
    QProcess process_;
};

bool oneSinger(const nlohmann::json& s, bool muted) {
    return s["singers"].size() == 1 && s["singers"][0]["muted"].get<bool>() == muted;
}

// The first stretch of sound in the monitor, at the given pitch.
void expectHeard(MonitorRecorder& recorder, double hertz) {
    const auto onset = recorder.findOnset(0, 0.02f, 20s);
    ASSERT_TRUE(onset) << "the voice never came out of the speaker";
    const std::size_t from = *onset + 4800;  // past the start
    ASSERT_TRUE(recorder.waitForFrames(from, 9600, 10s));
    const Measurement measured = measure(recorder.channel(0, from, 9600));
    EXPECT_NEAR(measured.frequency, hertz, hertz * 0.03) << "rms " << measured.rms;
    EXPECT_GT(measured.rms, 0.01);
}

class SingerVoiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        SerialQueue::main();
        speaker = requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
        setDefaultSink(speaker);
        ASSERT_TRUE(directory.isValid());
    }

    std::string speaker;
    QTemporaryDir directory;
};

TEST_F(SingerVoiceEndToEnd, AFileAtAnotherRateIsHeardAtItsPitchThroughThePrintedLink) {
    const QString file = directory.filePath(QStringLiteral("tone.wav"));
    writeTone(file, 44100, 2, 1000.0, 3.0, 0.1f);
    HeadlessHost host;
    const auto invite = host.waitForInvite();
    ASSERT_TRUE(invite);
    // The link names the host by its ".local" name, which only the private Avahi daemon knows.
    const QString link = QString::fromStdString((*invite)["joinURI"].get<std::string>());
    ASSERT_TRUE(link.contains(QStringLiteral(".local&"))) << link.toStdString();

    MonitorRecorder recorder(speaker);
    SingerProcess singer({link, QStringLiteral("--file"), file, QStringLiteral("--unmute"), QStringLiteral("--seconds"),
                          QStringLiteral("2")});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("quaverly-singer: Microphone live"))) << singer.output().toStdString();
    EXPECT_TRUE(host.waitFor([](const nlohmann::json& s) { return oneSinger(s, false); }));
    expectHeard(recorder, 1000.0);
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
    EXPECT_TRUE(singer.output().contains(QStringLiteral("quaverly-singer: Disconnected")));
}

// A file ends the singing at its end, unless it loops; --seconds counts the voice that went out.
TEST_F(SingerVoiceEndToEnd, AFileEndsOrLoops) {
    const QString file = directory.filePath(QStringLiteral("short.flac"));
    writeTone(file, 48000, 1, 500.0, 0.5, 0.1f);  // 100 packets
    HeadlessHost host;
    struct Case {
        bool loop;
        int fewest, most;  // packets sent in all
    };
    for (const Case& c : {Case{false, 80, 100}, Case{true, 240, 300}}) {
        const auto invite = host.waitFor([](const nlohmann::json& s) {
            return HeadlessHost::hasPublishedLink(s) && s["singers"].empty();
        });
        ASSERT_TRUE(invite);
        QStringList arguments{QString::fromStdString((*invite)["joinURI"].get<std::string>()), QStringLiteral("--file"),
                              file, QStringLiteral("--unmute"), QStringLiteral("--seconds"), QStringLiteral("1.5")};
        if (c.loop) arguments << QStringLiteral("--loop");
        const SingerRun run = runSinger(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_EQ(run.output.contains(QStringLiteral("quaverly-singer: The file has ended.")), !c.loop)
            << run.output.toStdString();
        const qsizetype at = run.output.lastIndexOf(QStringLiteral("quaverly-singer: Sent "));
        ASSERT_GE(at, 0) << run.output.toStdString();
        const int sent = run.output.mid(at + 22).section(u' ', 0, 0).toInt();
        EXPECT_GE(sent, c.fewest) << (c.loop ? "looping" : "once");
        EXPECT_LE(sent, c.most) << (c.loop ? "looping" : "once");
    }
}

TEST_F(SingerVoiceEndToEnd, AMicrophoneIsHeardGoesAwayAndComesBackInTheSameRoom) {
    // A virtual microphone: a null sink that a player feeds with a tone; its monitor is the input.
    const std::string microphone = "quaverly_test_microphone";
    const std::string properties = "device.description='Test Microphone' device.class=abstract";
    loadNullSink(microphone, properties);
    const QString file = directory.filePath(QStringLiteral("voice.wav"));
    writeTone(file, 48000, 1, 660.0, 60.0, 0.1f);
    QProcess player;
    player.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    auto startPlayer = [&] {
        player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + QString::fromStdString(microphone), file});
        ASSERT_TRUE(player.waitForStarted(5000));
    };
    startPlayer();

    const SingerRun inputs = runSinger({QStringLiteral("--list-inputs")});
    EXPECT_EQ(inputs.exitCode, 0);
    EXPECT_TRUE(inputs.output.contains(
        QString::fromStdString(microphone + ".monitor\tMonitor of Test Microphone (monitor of an output)\n")))
        << inputs.output.toStdString();

    HeadlessHost host;
    const auto invite = host.waitForInvite();
    ASSERT_TRUE(invite);
    MonitorRecorder recorder(speaker);
    SingerProcess singer({QString::fromStdString((*invite)["joinURI"].get<std::string>()), QStringLiteral("--input"),
                          QString::fromStdString(microphone + ".monitor"), QStringLiteral("--unmute")});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("quaverly-singer: Microphone live"))) << singer.output().toStdString();
    ASSERT_TRUE(host.waitFor([](const nlohmann::json& s) { return oneSinger(s, false); }));
    expectHeard(recorder, 660.0);

    // Unplugged: said once, muted, still in the room.
    unloadSinkModules(microphone);
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Microphone muted until it is back."))) << singer.output().toStdString();
    EXPECT_TRUE(host.waitFor([](const nlohmann::json& s) { return oneSinger(s, true); }));
    player.kill();
    player.waitForFinished();

    // Plugged in again: picked up without leaving the room; m (or a new unmute) sings again.
    loadNullSink(microphone, properties);
    startPlayer();
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("is back: press m to sing."))) << singer.output().toStdString();
    EXPECT_EQ(singer.output().count(QStringLiteral("stopped (unplugged")), 1) << singer.output().toStdString();

    singer.interrupt();
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
    EXPECT_FALSE(singer.output().contains(QStringLiteral("Cause:"))) << singer.output().toStdString();
    player.kill();
    player.waitForFinished();
    unloadSinkModules(microphone);
}

TEST_F(SingerVoiceEndToEnd, ARoomIsFoundOnTheLocalNetworkAndJoined) {
    HeadlessHost host;
    const auto invite = host.waitForInvite();
    ASSERT_TRUE(invite);
    const int port = (*invite)["port"].get<int>();
    const QString code = QString::fromStdString((*invite)["code"].get<std::string>());

    // The advertisement follows the listener: wait until browsing shows this room's port.
    SingerRun rooms;
    ASSERT_TRUE(waitFor(
        [&] {
            rooms = runSinger({QStringLiteral("--list-rooms")});
            return rooms.exitCode == 0 && rooms.output.contains(QStringLiteral("Quaverly  127.0.0.1 port %1\n").arg(port));
        },
        20s))
        << rooms.output.toStdString();

    MonitorRecorder recorder(speaker);
    SingerProcess singer({QStringLiteral("--code"), code, QStringLiteral("--tone"), QStringLiteral("440"),
                          QStringLiteral("--unmute"), QStringLiteral("--seconds"), QStringLiteral("2"), QStringLiteral("--json")});
    expectHeard(recorder, 440.0);
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
    // Every line is one JSON object; the last says the singer left and how many packets went out.
    const QStringList lines = singer.output().trimmed().split(u'\n');
    ASSERT_FALSE(lines.isEmpty());
    nlohmann::json last;
    for (const QString& line : lines) {
        last = nlohmann::json::parse(line.toStdString(), nullptr, false);
        ASSERT_FALSE(last.is_discarded()) << line.toStdString();
    }
    EXPECT_EQ(last["message"], "Disconnected");
    EXPECT_GE(last["packetsSent"].get<int>(), 300);
    EXPECT_LE(last["packetsSent"].get<int>(), 400);
}

}  // namespace
}  // namespace quaverly::test

namespace quaverly::test {
namespace {

// With two rooms on the network the singer lists them and asks which; the answer joins that one.
TEST_F(SingerVoiceEndToEnd, WithSeveralRoomsItAsksWhich) {
    HeadlessHost first;
    HeadlessHost second;
    const auto firstInvite = first.waitForInvite();
    const auto secondInvite = second.waitForInvite();
    ASSERT_TRUE(firstInvite && secondInvite);
    const int port = (*secondInvite)["port"].get<int>();
    SingerRun rooms;
    ASSERT_TRUE(waitFor(
        [&] {
            rooms = runSinger({QStringLiteral("--list-rooms")});
            return rooms.output.count(u'\n') == 2 &&
                   rooms.output.contains(QStringLiteral(" port %1\n").arg((*firstInvite)["port"].get<int>())) &&
                   rooms.output.contains(QStringLiteral(" port %1\n").arg(port));
        },
        20s))
        << rooms.output.toStdString();
    // Listed in the same order as --list-rooms.
    const int pick = rooms.output.section(u'\n', 0, 0).endsWith(QStringLiteral(" port %1").arg(port)) ? 1 : 2;

    SingerProcess singer({QStringLiteral("--code"), QString::fromStdString((*secondInvite)["code"].get<std::string>()),
                          QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute")},
                         SingerProcess::Options{.terminal = true, .environment = {}});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Which room (1 to 2)? "))) << singer.output().toStdString();
    EXPECT_TRUE(singer.output().contains(QStringLiteral("Quaverly #2"))) << singer.output().toStdString();
    singer.type(std::to_string(pick) + "\n");
    ASSERT_TRUE(second.waitFor([](const nlohmann::json& s) { return oneSinger(s, false); }))
        << singer.output().toStdString();
    singer.type("q");
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
}

}  // namespace
}  // namespace quaverly::test

namespace quaverly::test {
namespace {

// The sound server the microphone comes from goes away while singing: said once, muted, still in
// the room; when a server answers again the input is picked up.
TEST_F(SingerVoiceEndToEnd, TheSoundServerGoingAwayMutesTheSingerUntilItIsBack) {
    SpareServer spare;  // the singer's own server; the host plays on the usual one
    HeadlessHost host;
    const auto invite = host.waitForInvite();
    ASSERT_TRUE(invite);
    SingerProcess::Options options;
    options.environment = {{"PULSE_SERVER", spare.address()}};
    SingerProcess singer({QString::fromStdString((*invite)["joinURI"].get<std::string>()), QStringLiteral("--input"),
                          QStringLiteral("quaverly_builtin.monitor"), QStringLiteral("--unmute")},
                         options);
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("quaverly-singer: Microphone live")))
        << (*invite)["joinURI"].get<std::string>() << "\n" << singer.output().toStdString();
    ASSERT_TRUE(host.waitFor([](const nlohmann::json& s) { return oneSinger(s, false); }));

    spare.stop();
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Microphone muted until it is back."))) << singer.output().toStdString();
    EXPECT_TRUE(host.waitFor([](const nlohmann::json& s) { return oneSinger(s, true); }));
    spare.start();
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("is back: press m to sing."))) << singer.output().toStdString();
    EXPECT_EQ(singer.output().count(QStringLiteral("stopped (unplugged")), 1) << singer.output().toStdString();
    singer.interrupt();
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
}

}  // namespace
}  // namespace quaverly::test
