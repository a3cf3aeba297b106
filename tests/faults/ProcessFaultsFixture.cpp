#include "faults/ProcessFaultsFixture.h"

#include <cmath>
#include <cstdio>

#include "faults/FaultServices.h"
#include "support/Wait.h"

namespace quaverly::test::faults {

double secondsBetween(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

void reportFigure(const std::string& name, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    ::testing::Test::RecordProperty(name, text);
    std::printf("[ figure   ] %s = %s\n", name.c_str(), text);
    std::fflush(stdout);
}

void expectHeard(const MonitorRecorder& recorder, std::size_t from, double hertz, std::chrono::milliseconds timeout) {
    const auto onset = recorder.findOnset(from, 0.02f, timeout);
    ASSERT_TRUE(onset) << "no sound in the speaker's monitor";
    // A machine under load may leave a short hole in the output or in the recording: one clean
    // 200 ms window of the first five shows the voice at its pitch; silence or another pitch
    // (a voice that should be gone, mixed in) fails them all.
    std::string measured;
    for (std::size_t window = 0; window < 5; ++window) {
        const std::size_t start = *onset + 4800 + window * 9600;  // past the start
        ASSERT_TRUE(recorder.waitForFrames(start, 9600, 10s));
        const Measurement m = measure(recorder.channel(0, start, 9600));
        if ((hertz == anyPitch || std::fabs(m.frequency - hertz) <= hertz * 0.03) && m.rms > 0.01) return;
        measured += " " + std::to_string(m.frequency) + " Hz at rms " + std::to_string(m.rms) + ";";
    }
    ADD_FAILURE() << "not heard at " << hertz << " Hz:" << measured;
}

nlohmann::json lastStatus(SingerProcess& singer) {
    const QStringList lines = singer.output().trimmed().split(u'\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        auto status = nlohmann::json::parse(line->toStdString(), nullptr, false);
        if (!status.is_discarded() && status.is_object()) return status;
    }
    return nlohmann::json::object();
}

::testing::AssertionResult stayedJoined(SingerProcess& singer, qsizetype mark) {
    const QString since = singer.output().mid(mark);
    if (since.contains(QStringLiteral("\"ready\":false")) || !lastStatus(singer).value("ready", false))
        return ::testing::AssertionFailure() << "the singer left the room: " << since.toStdString();
    return ::testing::AssertionSuccess();
}

void ProcessFaultsTest::SetUp() {
    speaker = requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
    restoreBuiltInSpeaker();
}

void ProcessFaultsTest::restoreBuiltInSpeaker() {
    ASSERT_TRUE(service("pulseaudio", "start"));  // a server left dead by a failed test is started again
    // The properties scripts/services/pulseaudio gives it.
    if (!sinkIndex(speaker))
        loadNullSink(speaker, "device.description='Built-in Speakers' device.class=sound device.bus=pci "
                              "device.form_factor=internal device.api=alsa");
    setDefaultSink(speaker);
}

void ProcessFaultsTest::openRoom(const std::map<QString, QString>& environment) {
    host.emplace(environment);
    ASSERT_TRUE(host->waitFor(hasPublishedLink, 20s)) << host->errors();
}

ProcessFaultsTest::Joined ProcessFaultsTest::join(const std::string& name, double hertz, JoinOptions options) {
    // The current invite: the latest line, once it carries a published link (a code is offered
    // again a moment after the previous singer joined).
    nlohmann::json invite;
    const bool offered = waitUntil(
        [&] {
            invite = host->latest();
            return hasPublishedLink(invite) && invite.value("port", 0) != 0;
        },
        20s);
    EXPECT_TRUE(offered) << "no invite to join; last state " << invite.dump();
    QStringList arguments{QString::fromStdString(invite.value("joinURI", std::string())),
                          QStringLiteral("--name"), QString::fromStdString(name),
                          QStringLiteral("--tone"), QString::number(hertz)};
    if (options.live) arguments << QStringLiteral("--unmute");
    if (!options.terminal) arguments << QStringLiteral("--json");
    const std::size_t from = host->lines().size();
    singers.push_back(std::make_unique<SingerProcess>(arguments, SingerProcess::Options{.terminal = options.terminal,
                                                                                        .environment = {}}));
    SingerProcess& singer = *singers.back();
    const bool listed = host->waitFor(
        [&](const nlohmann::json& state) {
            const auto* s = singerNamed(state, name);
            return s != nullptr && (*s)["muted"].get<bool>() != options.live;
        },
        20s, from)
                            .has_value();
    EXPECT_TRUE(listed) << name << " never joined: " << singer.output().toStdString();
    // The host lists a singer a moment before the singer's own side is ready (its audio channel
    // opens after the hello); keys pressed before that are ignored.
    const QString ready = options.terminal ? QStringLiteral("Joined as Microphone")
                          : options.live   ? QStringLiteral("\"ready\":true,\"muted\":false")
                                           : QStringLiteral("\"ready\":true");
    EXPECT_TRUE(singer.waitForOutput(ready)) << singer.output().toStdString();
    return Joined{singer, invite.value("code", std::string())};
}

}  // namespace quaverly::test::faults
