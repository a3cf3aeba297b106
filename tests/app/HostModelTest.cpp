// The host model against real parts: a real session host on loopback, a real voice output on the
// private sound server's null sinks, and a music player controller whose operations are injected
// (no player is needed to see what the model does with its answers).
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>

#include "PulseTestSupport.h"
#include "app/HostModel.h"
#include "audio/OutputError.h"
#include "player/PlayerScripts.h"
#include "player/SpotifyController.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// Each test drives one host model from the outside: the fixture gives it a scratch settings
// folder, a known default sink and a fake player, and the test then reads the model's snapshot,
// speaker and renderer. Calls that act at once are checked directly, while changes that arrive
// later are polled with waitFor under a time limit. A renderer or room code saved before a step
// and compared afterwards shows whether that part was replaced or kept. A session has to be ended
// and the model released before the sinks under it are unloaded, which the teardown does in that
// order.
constexpr std::size_t second = 48000;

// A music player ("Jukebox") that answers like a playing one, at once, and records what it was asked.
struct FakePlayer {
    // Holds status queries as well as commands, in the order they were asked, so its last entry is
    // the script being answered when a callback runs.
    std::vector<std::string> scripts;  // main thread
    // Atomic so that a permission callback on another thread can raise it while the test reads it.
    std::atomic<int> permissionRequests{0};
    // Read at every lookup, so a test that wants a closed player sets it to false before make().
    bool running = true;
    int launches = 0;
    std::string title = "Song";

    // The callbacks capture this object by pointer, so it must outlive the controller and every
    // model that holds it. Lookup and scripts are answered inside the call itself, which lets
    // tests check results without waiting.
    std::shared_ptr<SpotifyController> controller() {
        SpotifyController::Options options;
        options.locate = [this](bool, std::function<void(PlayerLookup)> done) {
            PlayerLookup found;
            found.player = PlayerPresence{"org.mpris.MediaPlayer2.jukebox", "Jukebox", running,
                                          running ? std::optional<std::int32_t>(4242) : std::nullopt, "", false};
            // A closed player is still reported as the one found, but without the optional number
            // and missing from the running list.
            if (running) found.running.push_back(found.player);
            done(found);
        };
        options.execute = [this](const PlayerPresence&, const std::string& script,
                                 std::function<void(SpotifyController::ScriptResult)> done) {
            scripts.push_back(script);
            // Title and artist are put together at each query, so changing the title in mid-test
            // shows up with the next status script and not before.
            if (script == PlayerScripts::statusScript()) return done(std::vector<std::string>{title, "Artist", "playing"});
            done(std::vector<std::string>{"ok"});
        };
        options.permissionRequest = [this](std::int32_t, bool) {
            ++permissionRequests;
            QThread::msleep(50);  // the consent dialog's time: both presses happen while it is open
            return SpotifyController::statusGranted;
        };
        // Only counts: running stays as it was, so a launch never makes the player appear by
        // itself.
        options.openPlayer = [this](const PlayerPresence&) {
            ++launches;
            return true;
        };
        return std::make_shared<SpotifyController>(options);
    }

    // Leaves out the status script, because refreshes would otherwise raise the count by an amount
    // that depends on timing.
    std::size_t commands() const {
        return std::size_t(std::count_if(scripts.begin(), scripts.end(),
                                         [](const std::string& s) { return s != PlayerScripts::statusScript(); }));
    }
};

class HostModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settingsDir.isValid());
        // Points the user's native settings at the temporary folder, so a speaker or voice setting
        // saved by one test reaches neither the next test nor the real user's settings. It comes
        // before the model is made because the path does not affect QSettings objects that already
        // exist.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        builtinName = test::requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
        bluetoothName = test::requireEnvironment("QUAVERLY_TEST_SINK_BLUETOOTH");
        test::setDefaultSink(builtinName);
    }

    // The feeder goes first because it feeds the model's renderer. Then the session ends and the
    // model is released, and only after that are the extra sinks unloaded. A test that has already
    // reset its model skips the middle step, and the result of the wait is ignored, so a slow end
    // does not fail a test.
    void TearDown() override {
        feeder.reset();
        if (model) {
            model->endSession();
            waitFor([&] { return model->snapshot().message == "Session ended"; }, 5s);
        }
        model.reset();
        for (auto module : modules) test::unloadModule(module);
        test::setDefaultSink(builtinName);
    }

    // Replaces these five options whatever the caller passed; other options are kept. Retries
    // start at 100 ms and are limited to 1 s, so recovery from an outage fits within the time
    // limits of the tests.
    void make(HostModel::Options options = {}) {
        options.spotify = player.controller();
        options.followPublishedHostName = false;
        options.publishedHostName = QStringLiteral("karaoke");
        options.firstRetry = 100ms;
        options.longestRetry = 1000ms;
        model = HostModel::make(std::move(options));
    }

    // Asks for a port as well as the running flag, since a room without one cannot be reached yet.
    bool waitForRoom() {
        return waitFor([&] { return model->snapshot().running && model->snapshot().port != 0; }, 10s);
    }

    // The renderer is expected as soon as start() returns, while the room itself is waited for.
    // The function returns void because the ASSERT macros need that.
    void startRoom() {
        model->start();
        ASSERT_TRUE(model->renderer()) << model->snapshot().message;
        ASSERT_TRUE(waitForRoom()) << model->snapshot().message;
    }

    // Asks the renderer rather than the model's chosen speaker, so tests can tell a choice from
    // where the sound really goes. Empty without a renderer, too.
    std::optional<std::string> outputSink() const {
        return model->renderer() ? model->renderer()->sinkName() : std::nullopt;
    }

    // Needs an open room, as the feeder is given the current renderer.
    void feedTone() {
        feeder = std::make_unique<test::ToneFeeder>(model->renderer(), 0, 9, 1000.0, 0.1);
    }

    QTemporaryDir settingsDir;
    std::string builtinName, bluetoothName;
    // Sinks loaded by the test and still to be unloaded; a test that unloads one itself must also
    // remove it from here.
    std::vector<std::uint32_t> modules;
    // Declared before the model, and so destroyed after it, because the model's controller calls
    // back into this object.
    FakePlayer player;
    std::shared_ptr<HostModel> model;
    std::unique_ptr<test::ToneFeeder> feeder;
};

TEST_F(HostModelTest, StartsEndsAndStartsAgainWithAFreshOutput) {
    make();
    EXPECT_FALSE(model->snapshot().running);
    EXPECT_FALSE(model->renderer()) << "making the model opens no room";
    ASSERT_TRUE(model->speaker());
    EXPECT_EQ(model->speaker()->uid, builtinName);

    startRoom();
    // Held past the end of the session so that the old output can still be asked whether it
    // stopped, and compared with the one the second start opens.
    const auto first = model->renderer();
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(outputSink(), builtinName);

    model->endSession();
    // The output is gone when endSession() returns; the message follows later and has to be waited
    // for.
    EXPECT_FALSE(model->renderer());
    EXPECT_FALSE(first->isRunning());
    ASSERT_TRUE(waitFor([&] { return model->snapshot().message == "Session ended"; }, 5s));
    EXPECT_FALSE(model->snapshot().running);

    startRoom();
    EXPECT_NE(model->renderer(), first);
    EXPECT_TRUE(model->renderer()->isRunning());
}

TEST_F(HostModelTest, StartWithoutSoundServerShowsWhyAndLeavesTheRoomClosed) {
    // The variable is put back right after start(), before anything is checked, so the teardown
    // talks to the real sound server again.
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/quaverly/native");
    make();
    model->start();
    qputenv("PULSE_SERVER", server);
    EXPECT_FALSE(model->renderer());
    EXPECT_EQ(model->snapshot().message, "Audio output unavailable: " + OutputError::noOutputUnit().description());
    // A condition that is never true turns waitFor into a fixed pause, here 300 ms in which a late
    // start of the host would show.
    test::waitFor([] { return false; }, 300ms);
    EXPECT_FALSE(model->snapshot().running) << "the host was not started";
    EXPECT_EQ(model->snapshot().port, 0);
}

// The voice settings a start reads: a saved jitter floor and output buffer, clamped to their
// ranges, reach the renderer; removing them restores its defaults.
TEST_F(HostModelTest, SavedVoiceSettingsReachTheRendererClampedAndCanBeRemoved) {
    make();
    const VoiceRenderer::Options defaults;
    struct Case {
        std::optional<int> floor, buffer;
        std::chrono::milliseconds expectedFloor, expectedBuffer;
    };
    // The rows share one settings store, so the order counts: the last row has to remove what the
    // row before it saved. 500 and 1000 come back as 80 ms and 100 ms, while -3 and 1 are raised
    // to 0 ms and 5 ms.
    const Case cases[] = {
        {5, 20, 5ms, 20ms},
        {0, 5, 0ms, 5ms},
        {500, 1000, 80ms, 100ms},
        {-3, 1, 0ms, 5ms},
        {std::nullopt, std::nullopt, defaults.jitterFloor, defaults.streamBuffer},
    };
    for (const auto& c : cases) {
        HostModel::saveJitterFloorMs(c.floor);
        HostModel::saveOutputBufferMs(c.buffer);
        // Read afresh for each row from the same model, with no room open.
        const auto options = model->rendererOptions();
        EXPECT_EQ(options.jitterFloor, c.expectedFloor);
        EXPECT_EQ(options.streamBuffer, c.expectedBuffer);
    }
}

// The setting "portRange" holds the room's listeners to its ports from the next start; a value that
// is not a range leaves them on any free port.
TEST_F(HostModelTest, ASavedPortRangeHoldsTheRoomToItsPorts) {
    struct Case {
        const char* setting;
        PortRange expected;
    };
    for (const Case& c : {Case{"47400-47419", PortRange{47400, 47419}}, Case{"47405", PortRange{47405, 47405}},
                          Case{"80-90", PortRange{}}, Case{"soon", PortRange{}}}) {
        SCOPED_TRACE(c.setting);
        QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")).setValue(QStringLiteral("portRange"), c.setting);
        EXPECT_EQ(HostModel::savedPortRange(), c.expected);
    }
    QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")).setValue(QStringLiteral("portRange"), "47400-47419");
    make();
    startRoom();
    ASSERT_TRUE(waitFor([&] { return model->snapshot().port != 0; }, 10s));
    EXPECT_GE(model->snapshot().port, 47400);
    EXPECT_LE(model->snapshot().port, 47419);
    QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")).remove(QStringLiteral("portRange"));
    EXPECT_EQ(HostModel::savedPortRange(), PortRange{});
}

TEST_F(HostModelTest, PickingTheSpeakerInUseKeepsTheOutputAndAnotherMovesIt) {
    make();
    startRoom();
    const auto renderer = model->renderer();
    const auto code = model->snapshot().code;
    // The count of output starts is the baseline: a restart on the same sink would leave the sink
    // name unchanged but raise this number.
    const auto starts = renderer->outputStarts();

    model->pickSpeaker(builtinName);
    EXPECT_EQ(renderer->outputStarts(), starts) << "the output was not restarted";
    EXPECT_EQ(HostModel::savedSpeakerUID(), builtinName);

    model->pickSpeaker(bluetoothName);
    EXPECT_EQ(HostModel::savedSpeakerUID(), bluetoothName);
    ASSERT_TRUE(model->speaker());
    EXPECT_EQ(model->speaker()->uid, bluetoothName);
    EXPECT_EQ(outputSink(), bluetoothName);
    // The move happens inside the same renderer, so whoever holds it need not fetch another.
    EXPECT_EQ(model->renderer(), renderer);
    EXPECT_TRUE(renderer->isRunning());
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(model->snapshot().code, code) << "the room was not restarted";
    EXPECT_TRUE(model->snapshot().running);
}

TEST_F(HostModelTest, UnloadingTheSinkInUseMovesTheOutputToTheNextCandidate) {
    const std::string extra = "quaverly_model_extra";
    // Registered for the teardown at once, so the sink is also removed if an assertion ends the
    // test early.
    modules.push_back(test::loadNullSink(
        extra, "device.description='USB Speakers' device.class=sound device.bus=usb device.api=alsa"));
    make();
    model->pickSpeaker(extra);
    startRoom();
    ASSERT_EQ(outputSink(), extra);

    // Pulls the sink away from under the running output. Taking it off the list keeps the teardown
    // from unloading it a second time.
    test::unloadModule(modules.back());
    modules.pop_back();
    ASSERT_TRUE(waitFor([&] { return outputSink() == builtinName && model->renderer()->isRunning(); }, 10s))
        << model->snapshot().message;
    EXPECT_EQ(model->speaker()->uid, builtinName) << "the saved speaker is gone: the built-in one is next";
    EXPECT_TRUE(model->snapshot().running);
}

TEST_F(HostModelTest, LevelZeroSilencesTheVoicesWhileTheRoomRuns) {
    make();
    // Set before there is a renderer, so the check after the start shows that a new output takes
    // over the stored level.
    model->setLevel(0.5);
    startRoom();
    EXPECT_FLOAT_EQ(model->renderer()->outputLevel(), 0.5f);
    // Listens before the tone begins, so that its onset falls within the recording.
    test::MonitorRecorder recorder(builtinName);
    feedTone();
    const auto onset = recorder.findOnset(0, 0.05f, 10s);
    ASSERT_TRUE(onset) << "the tone was never heard";

    model->setLevel(0);
    EXPECT_FLOAT_EQ(model->renderer()->outputLevel(), 0.0f);
    // With 48000 frames to the second, this skips 9600 frames and then measures 24000, half a
    // second.
    const std::size_t from = recorder.frames() + second / 5;  // past what was already buffered
    ASSERT_TRUE(recorder.waitForFrames(from, second / 2, 10s));
    const auto m = test::measure(recorder.channel(0, from, second / 2));
    EXPECT_LT(m.peak, 1e-4);
    EXPECT_TRUE(model->snapshot().running);
    EXPECT_TRUE(model->renderer()->isRunning());
}

TEST_F(HostModelTest, PlaybackCommandRunsOnceAnswersThenRefreshesWhatThePhonesSee) {
    make();
    model->enableSpotify();
    ASSERT_TRUE(waitFor([&] { return model->spotifyInfo().available && !model->checkingSpotify(); }, 15s));
    startRoom();
    // Changed after the first status answer, so the new title can reach the snapshot only through
    // a later refresh.
    player.title = "After";
    std::vector<std::pair<bool, std::optional<std::string>>> answers;
    const auto handler = model->host()->onPlayback();
    ASSERT_TRUE(handler);
    handler(PlaybackAction::next, [&](bool success, std::optional<std::string> message) {
        answers.emplace_back(success, message);
        EXPECT_EQ(player.scripts.back(), PlayerScripts::commandScript("next track"))
            << "the answer goes out before the refresh";
    });
    // Checked without waiting: the fake player answers within the call, so the handler must have
    // answered by now too. The same count after the refresh shows that refreshing does not send
    // the command again.
    EXPECT_EQ(player.commands(), 1u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].first);
    ASSERT_TRUE(waitFor([&] { return model->snapshot().playback.title == "After"; }, 5s));
    EXPECT_EQ(model->spotifyInfo().title, "After");
    EXPECT_EQ(player.commands(), 1u);

    // A command that arrives after the model is gone still gets its answer.
    model->endSession();
    waitFor([&] { return model->snapshot().message == "Session ended"; }, 5s);
    // Keeps the host beyond the model, so its playback handler can still be called.
    const auto host = model->host();
    model.reset();
    answers.clear();
    host->onPlayback()(PlaybackAction::playPause,
                       [&](bool success, std::optional<std::string> message) { answers.emplace_back(success, message); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].first);
    EXPECT_EQ(answers[0].second, "The session on the computer ended.");
}

TEST_F(HostModelTest, EnablingSpotifyTwiceQuicklyRunsOneCheck) {
    make();
    EXPECT_EQ(model->spotifyInfo().reason, "Enable music player controls to use playback from your phone.");
    model->enableSpotify();
    model->enableSpotify();
    // Waits for the check to begin before waiting for it to end; otherwise the second wait could
    // pass before anything had started.
    ASSERT_TRUE(waitFor([&] { return model->checkingSpotify(); }, 5s));
    ASSERT_TRUE(waitFor([&] { return !model->checkingSpotify(); }, 15s));
    EXPECT_EQ(player.permissionRequests.load(), 1);
    EXPECT_TRUE(model->spotifyInfo().available);
    EXPECT_EQ(model->spotifyInfo().title, "Song");
    EXPECT_EQ(player.launches, 0);
}

TEST_F(HostModelTest, EnablingSpotifyWhileItIsNotRunningLaunchesItAndChangesNothing) {
    player.running = false;
    make();
    const auto before = model->spotifyInfo();
    model->enableSpotify();
    test::waitFor([] { return false; }, 100ms);
    EXPECT_EQ(player.launches, 1);
    EXPECT_EQ(player.permissionRequests.load(), 0);
    EXPECT_FALSE(model->checkingSpotify());
    EXPECT_EQ(model->spotifyInfo(), before);
}

TEST_F(HostModelTest, SoundServerRestartBringsTheVoicesBackWithoutRestartingTheRoom) {
    // A sound server of its own, so stopping it does not take away the sinks the other tests use.
    test::SpareServer spare;
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray::fromStdString(spare.address()));
    make();
    startRoom();
    const auto code = model->snapshot().code;
    const auto renderer = model->renderer();

    spare.stop();
    ASSERT_TRUE(waitFor([&] { return !renderer->isRunning(); }, 10s));
    ASSERT_TRUE(waitFor([&] { return model->snapshot().message.starts_with("Audio output unavailable: "); }, 10s));
    // The room goes on publishing (every second) while the output is away: the outage must stay
    // on show through those, not blink back to the invitation between retries.
    std::vector<std::string> messages;
    // Collects the message at each change, because polling could miss one that appears only
    // briefly between two retries.
    QObject::connect(model.get(), &HostModel::snapshotChanged, model.get(),
                     [&] { messages.push_back(model->snapshot().message); });
    waitFor([] { return false; }, 2500ms);  // two or three of the room's publishes meanwhile
    for (const auto& message : messages) EXPECT_TRUE(message.starts_with("Audio output unavailable: ")) << message;
    spare.start();
    ASSERT_TRUE(waitFor([&] { return renderer->isRunning(); }, 15s)) << model->snapshot().message;
    EXPECT_EQ(model->renderer(), renderer);
    EXPECT_EQ(model->snapshot().code, code) << "the room was not restarted";
    EXPECT_TRUE(waitFor([&] { return model->snapshot().message.starts_with("Scan to join."); }, 5s))
        << "the room's own message once the output is back: " << model->snapshot().message;

    test::MonitorRecorder recorder(builtinName);
    feedTone();
    EXPECT_TRUE(recorder.findOnset(0, 0.05f, 10s)) << "the voices play again";
    // All of this happens while PULSE_SERVER still names the spare server. The teardown then finds
    // no model and only has to reset the default sink on the shared server.
    feeder.reset();
    model->endSession();
    waitFor([&] { return model->snapshot().message == "Session ended"; }, 5s);
    model.reset();
    qputenv("PULSE_SERVER", server);
}

}  // namespace
}  // namespace quaverly
