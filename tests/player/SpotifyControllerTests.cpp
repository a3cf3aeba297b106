// The controller's rules with every operation injected: access checks, status and commands.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "player/PlayerScripts.h"
#include "player/SpotifyController.h"
#include "player/SpotifyPermissionReply.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using test::waitUntil;
using namespace std::chrono_literals;

// The texts as the player receives them, written out here rather than taken from the code.
const std::string statusScript =
    "with timeout of 1 second\n"
    "    tell application id \"com.spotify.client\"\n"
    "        set playbackState to player state as string\n"
    "        if playbackState is \"stopped\" then return {\"Spotify\", \"Choose a song on your computer\", playbackState}\n"
    "        return {name of current track, artist of current track, playbackState}\n"
    "    end tell\n"
    "end timeout";

std::string commandScript(const std::string& command) {
    return "with timeout of 2 seconds\n"
           " tell application id \"com.spotify.client\"\n"
           "  " + command + "\n"
           " end tell\n"
           "end timeout\n"
           "return {\"ok\"}";
}

PlaybackInfo unavailable(const std::string& reason) {
    return PlaybackInfo(false, "Spotify on your computer", "", std::nullopt, reason);
}

// The permission query of the fake. Each query blocks on a pool thread until the test gives it an
// answer; answers are used in order, one per query.
class PermissionQueries {
public:
    std::int32_t ask(std::int32_t pid, bool askUser) {
        std::unique_lock lock(mutex_);
        ++calls_;
        askedPid_ = pid;
        askedUser_ = askUser;
        ranOnMainThread_ = QThread::currentThread() == QCoreApplication::instance()->thread();
        changed_.notify_all();
        changed_.wait(lock, [&] { return !answers_.empty(); });
        const std::int32_t status = answers_.front();
        answers_.pop_front();
        ++finished_;
        return status;
    }
    void answer(std::int32_t status) {
        std::lock_guard lock(mutex_);
        answers_.push_back(status);
        changed_.notify_all();
    }
    int calls() const { std::lock_guard lock(mutex_); return calls_; }
    int finished() const { std::lock_guard lock(mutex_); return finished_; }
    std::int32_t askedPid() const { std::lock_guard lock(mutex_); return askedPid_; }
    bool askedUser() const { std::lock_guard lock(mutex_); return askedUser_; }
    bool ranOnMainThread() const { std::lock_guard lock(mutex_); return ranOnMainThread_; }
    // Unblocks every query still waiting, so no pool thread outlives the test.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        for (int i = finished_ + static_cast<int>(answers_.size()); i < calls_; ++i) answers_.push_back(-600);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int32_t> answers_;
    int calls_ = 0;
    int finished_ = 0;
    std::int32_t askedPid_ = 0;
    bool askedUser_ = false;
    bool ranOnMainThread_ = true;
};

// A scripted player: what it answers and what it was sent. Its fields are read on the main thread
// only; the permission query goes to the thread-safe PermissionQueries.
struct FakePlayer {
    bool running = true;
    std::optional<std::int32_t> pid = 4242;
    SpotifyController::ScriptResult answer = std::vector<std::string>{"Song", "Artist", "playing"};
    std::vector<std::string> scripts;
    std::shared_ptr<PermissionQueries> queries = std::make_shared<PermissionQueries>();

    SpotifyController::Options options(double timeout = 10.0) {
        SpotifyController::Options o;
        o.runningCheck = [this] { return running; };
        o.processIdentifier = [this] { return running ? pid : std::nullopt; };
        o.execute = [this](const std::string& script) {
            scripts.push_back(script);
            return answer;
        };
        o.permissionRequest = [queries = queries](std::int32_t pid, bool ask) { return queries->ask(pid, ask); };
        o.permissionTimeout = timeout;
        o.openPlayer = [] { return false; };
        return o;
    }
};

// One checkAccess call's outcome as seen by its caller.
struct Completion {
    int calls = 0;
    std::optional<bool> granted;
    bool onMainThread = true;

    std::function<void(bool)> handler() {
        return [this](bool value) {
            ++calls;
            granted = value;
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        };
    }
};

class SpotifyControllerTest : public ::testing::Test {
protected:
    // Leaves no pool thread blocked at the end of a test.
    void TearDown() override {
        player.queries->releaseAll();
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
        // Deliver the result steps still queued, so they cannot leak into the next test.
        QCoreApplication::processEvents();
    }

    // Runs one access check whose query answers `status`, and waits for it.
    bool check(SpotifyController& controller, std::int32_t status) {
        Completion done;
        controller.checkAccess(true, done.handler());
        player.queries->answer(status);
        EXPECT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
        return done.granted.value_or(false);
    }

    FakePlayer player;
};

TEST_F(SpotifyControllerTest, PermissionCheckAloneDecidesAccess) {
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        player.scripts.clear();
        player.running = true;
        auto options = player.options();
        options.permissionCheck = [allowed] { return allowed; };
        auto controller = std::make_shared<SpotifyController>(options);

        Completion done;
        controller->checkAccess(true, done.handler());
        EXPECT_EQ(done.calls, 1) << "answered at once";
        EXPECT_EQ(done.granted, allowed);
        EXPECT_EQ(player.queries->calls(), 0) << "no permission query";
        EXPECT_FALSE(controller->hasAccess()) << "nothing else changes";
        EXPECT_FALSE(controller->activePermissionRequest());

        // refresh and perform follow the check, not hasAccess.
        if (allowed) {
            EXPECT_EQ(controller->refresh(), PlaybackInfo(true, "Song", "Artist", true, std::nullopt));
            EXPECT_EQ(controller->perform(PlaybackAction::next), (SpotifyController::CommandResult{true, std::nullopt}));
            EXPECT_EQ(player.scripts, (std::vector<std::string>{statusScript, commandScript("next track")}));
        } else {
            EXPECT_EQ(controller->refresh(), unavailable("Enable Spotify controls in Quaverly on your computer."));
            EXPECT_EQ(controller->perform(PlaybackAction::next),
                      (SpotifyController::CommandResult{false, "Enable Spotify controls on your computer first."}));
            EXPECT_TRUE(player.scripts.empty());
        }
        // A player that is not running comes first, whatever the check says; the check itself
        // still answers with its own result.
        player.running = false;
        EXPECT_EQ(controller->refresh(), unavailable("Open Spotify on your computer to choose a song."));
        Completion stopped;
        controller->checkAccess(true, stopped.handler());
        EXPECT_EQ(stopped.granted, allowed);
    }
}

TEST_F(SpotifyControllerTest, GrantedQueryRunsOffTheMainThreadAndAnswersOnIt) {
    auto controller = std::make_shared<SpotifyController>(player.options());
    Completion done;
    controller->checkAccess(false, done.handler());
    EXPECT_EQ(done.calls, 0) << "the answer waits for the query";
    ASSERT_TRUE(controller->activePermissionRequest());
    ASSERT_TRUE(waitUntil([&] { return player.queries->calls() == 1; }, 5s));
    EXPECT_EQ(player.queries->askedPid(), 4242);
    EXPECT_FALSE(player.queries->askedUser()) << "the request flag is passed as ask-the-user";
    EXPECT_FALSE(player.queries->ranOnMainThread());

    player.queries->answer(0);
    ASSERT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
    EXPECT_EQ(done.granted, true);
    EXPECT_TRUE(done.onMainThread);
    EXPECT_TRUE(controller->hasAccess());
    EXPECT_FALSE(controller->accessReason());
    EXPECT_FALSE(controller->activePermissionRequest());
    EXPECT_EQ(controller->refresh(), PlaybackInfo(true, "Song", "Artist", true, std::nullopt));
    EXPECT_EQ(player.queries->calls(), 1);
}

TEST_F(SpotifyControllerTest, QueryOutcomesSetAccessAndReason) {
    struct Case {
        const char* name;
        std::int32_t status;
        bool restarted;  // the player's process changes while the query runs
        bool granted;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"granted", 0, false, true, std::nullopt},
        {"granted, but the player restarted", 0, true, false, "Enable Spotify controls in Quaverly on your computer."},
        {"refused", -1743, false, false,
         "Allow Spotify in System Settings > Privacy & Security > Automation, then enable controls again."},
        {"process not found", -600, false, false, "Enable Spotify controls in Quaverly on your computer."},
        {"other failure", -1712, false, false, "Enable Spotify controls in Quaverly on your computer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player.pid = 4242;
        auto controller = std::make_shared<SpotifyController>(player.options());
        // Start from the opposite outcome, so that every field has to be written.
        ASSERT_EQ(check(*controller, c.granted ? -1743 : 0), !c.granted);

        Completion done;
        controller->checkAccess(true, done.handler());
        if (c.restarted) player.pid = 5151;
        player.queries->answer(c.status);
        ASSERT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
        EXPECT_EQ(done.granted, c.granted);
        EXPECT_EQ(controller->hasAccess(), c.granted);
        EXPECT_EQ(controller->accessReason(), c.reason);
        EXPECT_FALSE(controller->activePermissionRequest());
        // Without access, refresh shows the recorded reason.
        if (!c.granted) {
            EXPECT_EQ(controller->refresh(), unavailable(*c.reason));
        }
    }
}

TEST_F(SpotifyControllerTest, NoPlayerOrNoProcessMeansNoAccessWithoutAQuery) {
    for (bool noProcess : {false, true}) {
        for (std::int32_t earlier : {0, -1743}) {
            SCOPED_TRACE(std::string(noProcess ? "running without a process ID" : "not running") + ", earlier status "
                         + std::to_string(earlier));
            player.running = true;
            player.pid = 4242;
            auto controller = std::make_shared<SpotifyController>(player.options());
            check(*controller, earlier);
            const auto reason = controller->accessReason();
            const int queries = player.queries->calls();
            if (noProcess) player.pid = std::nullopt;
            else player.running = false;

            Completion done;
            controller->checkAccess(true, done.handler());
            EXPECT_EQ(done.calls, 1) << "answered at once";
            EXPECT_EQ(done.granted, false);
            EXPECT_FALSE(controller->hasAccess());
            EXPECT_EQ(controller->accessReason(), reason) << "the reason is left as it was";
            EXPECT_FALSE(controller->activePermissionRequest());
            EXPECT_EQ(player.queries->calls(), queries) << "no query";
        }
    }
}

TEST_F(SpotifyControllerTest, SecondCheckWhileQueryIsOpenAnswersFalseAtOnce) {
    auto controller = std::make_shared<SpotifyController>(player.options());
    Completion first;
    controller->checkAccess(true, first.handler());
    const auto query = controller->activePermissionRequest();
    ASSERT_TRUE(query);
    ASSERT_TRUE(waitUntil([&] { return player.queries->calls() == 1; }, 5s));

    Completion second;
    controller->checkAccess(true, second.handler());
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.granted, false);
    EXPECT_EQ(controller->activePermissionRequest(), query) << "the open query stays the one in flight";
    EXPECT_EQ(first.calls, 0);

    player.queries->answer(0);
    ASSERT_TRUE(waitUntil([&] { return first.calls == 1; }, 5s));
    EXPECT_EQ(first.granted, true);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(player.queries->calls(), 1) << "no second query was issued";
}

TEST_F(SpotifyControllerTest, LateAnswerAfterTheTimeOutStillGrantsAccess) {
    auto controller = std::make_shared<SpotifyController>(player.options(0.05));
    Completion first;
    const auto start = std::chrono::steady_clock::now();
    controller->checkAccess(true, first.handler());
    ASSERT_TRUE(waitUntil([&] { return first.calls == 1; }, 5s));
    EXPECT_GE(test::secondsSince(start), 0.045);
    EXPECT_EQ(first.granted, false);
    EXPECT_TRUE(first.onMainThread);
    EXPECT_EQ(controller->accessReason(),
              "Spotify setup is waiting for macOS. Check any permission dialog. If none appears, reopen Quaverly "
              "and try again.");
    EXPECT_FALSE(controller->hasAccess());
    EXPECT_TRUE(controller->activePermissionRequest()) << "the time-out leaves the query registered";
    EXPECT_EQ(controller->refresh(), unavailable(*controller->accessReason()));

    // While the query is still open, checks answer false and ask nothing.
    Completion meanwhile;
    controller->checkAccess(true, meanwhile.handler());
    EXPECT_EQ(meanwhile.granted, false);

    player.queries->answer(0);
    ASSERT_TRUE(waitUntil([&] { return !controller->activePermissionRequest(); }, 5s));
    EXPECT_TRUE(controller->hasAccess());
    EXPECT_FALSE(controller->accessReason());
    EXPECT_EQ(first.calls, 1) << "the caller got its one answer at the time-out";
    EXPECT_EQ(player.queries->calls(), 1);
    EXPECT_EQ(controller->refresh(), PlaybackInfo(true, "Song", "Artist", true, std::nullopt));
}

TEST_F(SpotifyControllerTest, LateRefusalAfterTheTimeOutRecordsTheRefusal) {
    auto controller = std::make_shared<SpotifyController>(player.options(0.01));
    Completion first;
    controller->checkAccess(true, first.handler());
    ASSERT_TRUE(waitUntil([&] { return first.calls == 1; }, 5s));
    player.queries->answer(-1743);
    ASSERT_TRUE(waitUntil([&] { return !controller->activePermissionRequest(); }, 5s));
    EXPECT_FALSE(controller->hasAccess());
    EXPECT_EQ(controller->accessReason(),
              "Allow Spotify in System Settings > Privacy & Security > Automation, then enable controls again.");
    EXPECT_EQ(first.calls, 1);
}

TEST_F(SpotifyControllerTest, ControllerGoneBeforeTheAnswer) {
    Completion byAnswer, byTimeout;
    {
        auto controller = std::make_shared<SpotifyController>(player.options(0.05));
        controller->checkAccess(true, byAnswer.handler());
    }
    player.queries->answer(0);
    ASSERT_TRUE(waitUntil([&] { return byAnswer.calls == 1; }, 5s));
    EXPECT_EQ(byAnswer.granted, false);

    {
        auto controller = std::make_shared<SpotifyController>(player.options(0.05));
        controller->checkAccess(true, byTimeout.handler());
    }
    ASSERT_TRUE(waitUntil([&] { return byTimeout.calls == 1; }, 5s));
    EXPECT_EQ(byTimeout.granted, false);
    player.queries->answer(0);
    ASSERT_TRUE(waitUntil([&] { return player.queries->finished() == 2; }, 5s));
    QCoreApplication::processEvents();
    EXPECT_EQ(byTimeout.calls, 1);
}

TEST(SpotifyControllerTimeout, IsClampedAtConstruction) {
    const struct {
        double given, used;
    } cases[] = {
        {0.0, 0.01}, {120.0, 60.0}, {std::nan(""), 60.0}, {-3.0, 0.01}, {8.0, 8.0}, {0.01, 0.01}, {60.0, 60.0},
        {std::numeric_limits<double>::infinity(), 60.0}, {-std::numeric_limits<double>::infinity(), 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        SpotifyController::Options options;
        options.permissionTimeout = c.given;
        options.runningCheck = [] { return false; };
        options.execute = [](const std::string&) -> SpotifyController::ScriptResult { return std::vector<std::string>{}; };
        options.processIdentifier = [] { return std::nullopt; };
        options.permissionRequest = [](std::int32_t, bool) { return 0; };
        options.openPlayer = [] { return false; };
        EXPECT_EQ(SpotifyController(options).permissionTimeout(), c.used);
    }
    EXPECT_EQ(SpotifyController::clampedTimeout(8.0), 8.0) << "what the host model passes";
}

TEST_F(SpotifyControllerTest, ZeroTimeOutGivesUpAfterTenMilliseconds) {
    auto controller = std::make_shared<SpotifyController>(player.options(0.0));
    Completion done;
    const auto start = std::chrono::steady_clock::now();
    controller->checkAccess(true, done.handler());
    ASSERT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
    EXPECT_GE(test::secondsSince(start), 0.009);
    EXPECT_EQ(done.granted, false);
}

TEST_F(SpotifyControllerTest, StatusAnswersBecomeNowPlayingRecords) {
    using Items = std::vector<std::string>;
    const std::string noSong = "Choose a song in Spotify on your computer.";
    const struct {
        const char* name;
        SpotifyController::ScriptResult answer;
        PlaybackInfo expected;
    } cases[] = {
        {"playing", Items{"Song", "Artist", "playing"}, PlaybackInfo(true, "Song", "Artist", true, std::nullopt)},
        {"paused", Items{"Song", "A, B", "paused"}, PlaybackInfo(true, "Song", "A, B", false, std::nullopt)},
        {"stopped", Items{"Spotify", "Choose a song on your computer", "stopped"},
         PlaybackInfo(true, "Spotify", "Choose a song on your computer", false, std::nullopt)},
        {"empty title", Items{"", "Artist", "playing"}, PlaybackInfo(true, "Spotify", "Artist", true, std::nullopt)},
        {"empty artist", Items{"Song", "", "paused"}, PlaybackInfo(true, "Song", "", false, std::nullopt)},
        {"two items", Items{"Song", "playing"}, unavailable(noSong)},
        {"four items", Items{"Song", "Artist", "playing", "extra"}, unavailable(noSong)},
        {"no items", Items{}, unavailable(noSong)},
        {"other state", Items{"Song", "Artist", "buffering"}, unavailable(noSong)},
        {"state in another case", Items{"Song", "Artist", "Playing"}, unavailable(noSong)},
        {"script failed", Unexpected{ScriptFailure::failed},
         unavailable("Spotify isn\u2019t responding. Check it on your computer.")},
    };
    auto options = player.options();
    options.permissionCheck = [] { return true; };
    auto controller = std::make_shared<SpotifyController>(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player.scripts.clear();
        player.answer = c.answer;
        EXPECT_EQ(controller->refresh(), c.expected);
        EXPECT_EQ(player.scripts, std::vector<std::string>{statusScript});
    }
}

TEST_F(SpotifyControllerTest, StatusRulesComeInOrder) {
    auto controller = std::make_shared<SpotifyController>(player.options());
    // No access and no recorded reason.
    EXPECT_EQ(controller->refresh(), unavailable("Enable Spotify controls in Quaverly on your computer."));
    // Not running wins over no access.
    player.running = false;
    EXPECT_EQ(controller->refresh(), unavailable("Open Spotify on your computer to choose a song."));
    EXPECT_TRUE(player.scripts.empty()) << "no script runs without a player and access";
    // Access granted by a query; then the player quits: not running again, no script.
    player.running = true;
    ASSERT_TRUE(check(*controller, 0));
    player.running = false;
    EXPECT_EQ(controller->refresh(), unavailable("Open Spotify on your computer to choose a song."));
    EXPECT_TRUE(player.scripts.empty());
    EXPECT_TRUE(controller->hasAccess()) << "refresh does not re-check access";
}

TEST_F(SpotifyControllerTest, CommandsSendTheirScriptAndReportTheOutcome) {
    using Result = SpotifyController::CommandResult;
    const struct {
        PlaybackAction action;
        const char* command;
    } actions[] = {
        {PlaybackAction::previous, "previous track"},
        {PlaybackAction::playPause, "playpause"},
        {PlaybackAction::next, "next track"},
    };
    const struct {
        const char* name;
        SpotifyController::ScriptResult answer;
        Result expected;
    } outcomes[] = {
        {"ok", std::vector<std::string>{"ok"}, Result{true, std::nullopt}},
        {"nothing back", std::vector<std::string>{}, Result{true, std::nullopt}},
        {"something else back", std::vector<std::string>{"what", "ever"}, Result{true, std::nullopt}},
        {"failed", Unexpected{ScriptFailure::failed},
         Result{false, "Spotify couldn\u2019t complete that action. Check the player on your computer."}},
    };
    auto controller = std::make_shared<SpotifyController>(player.options());
    ASSERT_TRUE(check(*controller, 0));
    for (const auto& a : actions) {
        for (const auto& o : outcomes) {
            SCOPED_TRACE(std::string(a.command) + ", " + o.name);
            player.scripts.clear();
            player.answer = o.answer;
            EXPECT_EQ(controller->perform(a.action), o.expected);
            EXPECT_EQ(player.scripts, std::vector<std::string>{commandScript(a.command)});
        }
    }
    EXPECT_EQ(commandScript("playpause"),
              "with timeout of 2 seconds\n tell application id \"com.spotify.client\"\n  playpause\n end tell\n"
              "end timeout\nreturn {\"ok\"}");

    player.scripts.clear();
    player.running = false;
    EXPECT_EQ(controller->perform(PlaybackAction::playPause), (Result{false, "Open Spotify on your computer first."}));
    player.running = true;
    auto noAccess = std::make_shared<SpotifyController>(player.options());
    EXPECT_EQ(noAccess->perform(PlaybackAction::playPause),
              (Result{false, "Enable Spotify controls on your computer first."}));
    EXPECT_TRUE(player.scripts.empty());
}

TEST(PlayerScripts, AreExactlyTheTextsThePlayerRecognises) {
    EXPECT_EQ(PlayerScripts::statusScript(), statusScript);
    EXPECT_EQ(PlayerScripts::commandScript("next track"), commandScript("next track"));
    EXPECT_TRUE(PlayerScripts::statusScript().ends_with("\nend timeout")) << "no line feed after the last line";
}

TEST(SpotifyPermissionReply, ResolvesAtMostOnce) {
    SpotifyPermissionReply reply;
    std::vector<bool> answers;
    reply.continuation = [&](bool granted) {
        answers.push_back(granted);
        reply.resolve(!granted);  // from inside: already taken out, so nothing happens
    };
    EXPECT_FALSE(reply.isResolved());
    reply.resolve(true);
    reply.resolve(false);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(reply.isResolved());
    EXPECT_FALSE(reply.continuation);
}

}  // namespace
}  // namespace quaverly
