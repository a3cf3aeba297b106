// The controller's rules with every operation injected: access checks, status and commands, the
// texts that name the player found (or say there is none), and how looks and refreshes overlap.
// The injected operations answer at once or, where it matters, through the event loop.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include "player/PlayerScripts.h"
#include "player/SpotifyController.h"
#include "player/SpotifyPermissionReply.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using test::waitUntil;
using test::refreshed;
using test::performed;
using Result = SpotifyController::CommandResult;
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

// Builds the expected text apart from PlayerScripts::commandScript, which
// AreExactlyTheTextsThePlayerRecognises compares with it. The comparison is exact, so the
// one-space and two-space indents, the plural "seconds" and the missing line feed after the last
// line all count.
std::string commandScript(const std::string& command) {
    return "with timeout of 2 seconds\n"
           " tell application id \"com.spotify.client\"\n"
           "  " + command + "\n"
           " end tell\n"
           "end timeout\n"
           "return {\"ok\"}";
}

// The player of these tests names itself "Jukebox".
PlaybackInfo unavailable(const std::string& reason, const std::string& title = "Jukebox on your computer") {
    // The fourth argument holds true for playing and false for paused elsewhere in these tests.
    // Here it is absent, because without a readable player neither would be true. The default
    // title fits only a player named "Jukebox"; tests that rename the player pass their own.
    return PlaybackInfo(false, title, "", std::nullopt, reason);
}

// The permission query of the fake. Each query blocks on a pool thread until the test gives it an
// answer; answers are used in order, one per query.
class PermissionQueries {
public:
    // Runs on a pool thread. The arguments and the thread are recorded under the lock before the
    // wait, so once a test sees calls() go up it can read askedPid() and the rest while the query
    // is still open.
    std::int32_t ask(std::int32_t pid, bool askUser) {
        std::unique_lock lock(mutex_);
        ++calls_;
        askedPid_ = pid;
        askedUser_ = askUser;
        ranOnMainThread_ = QThread::currentThread() == QCoreApplication::instance()->thread();
        changed_.notify_all();
        // The predicate is tested before sleeping, so an answer queued before the query gets here
        // is taken at once; check() depends on that, as it answers without waiting for the query
        // to start. While it sleeps the mutex is free, which lets the main thread call answer()
        // and the getters.
        changed_.wait(lock, [&] { return !answers_.empty(); });
        const std::int32_t status = answers_.front();
        answers_.pop_front();
        ++finished_;
        return status;
    }
    // May be called before or after the matching query begins. An answer that no query takes stays
    // in the queue and would go to the next one, so give one only where a query is expected.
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
        // Adds just enough answers for the waiting queries, counting those already queued. With 3
        // calls, 1 finished and 1 answer queued, i starts at 2 and one answer is added; with
        // nothing waiting the loop does not run. The added status is one that does not grant
        // access.
        for (int i = finished_ + static_cast<int>(answers_.size()); i < calls_; ++i) answers_.push_back(-600);
        changed_.notify_all();
    }

private:
    // Guards every field below, since the pool threads write them and the main thread reads them.
    // It is mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int32_t> answers_;
    // Counts queries that have begun, while finished_ counts those that have taken an answer. The
    // difference is the number still blocked or about to take an answer.
    int calls_ = 0;
    int finished_ = 0;
    std::int32_t askedPid_ = 0;
    bool askedUser_ = false;
    // Starts as true, the value the test does not want, so that an expectation of false cannot
    // pass before a query has really run.
    bool ranOnMainThread_ = true;
};

// A scripted player: what the looks find and the player answers, and what it was sent. Its fields
// are read on the main thread only; the permission query goes to the thread-safe PermissionQueries.
struct FakePlayer {
    // When this is false and busName is set, the look still returns the player, as one that is
    // known but not running. That is different from an empty busName, which returns no player.
    bool running = true;
    std::string name = "Jukebox";
    std::string busName = "org.mpris.MediaPlayer2.jukebox";  // empty: no player at all
    // Empty while running is true stands for a player whose process is unknown, a case in which
    // the controller must refuse access without asking.
    std::optional<std::int32_t> pid = 4242;
    bool later = false;  // answer through the event loop instead of inside the call
    // Holds either the list of items the script returned or an Unexpected failure; tests change it
    // between calls to script the next reply.
    SpotifyController::ScriptResult answer = std::vector<std::string>{"Song", "Artist", "playing"};
    std::vector<std::string> scripts;
    std::vector<std::string> scriptTargets;  // the bus name each script went to
    std::vector<bool> looks;                 // each look's watchActivity
    int launches = 0;
    // Shared, so that a query still running on a pool thread keeps the object alive independently
    // of this struct.
    std::shared_ptr<PermissionQueries> queries = std::make_shared<PermissionQueries>();

    // Takes a copy of the fields as they are now. A player that is not running has no process ID,
    // whatever pid holds, and is left out of the running list although it is still returned as the
    // player.
    PlayerLookup lookup() const {
        PlayerLookup found;
        if (busName.empty()) return found;
        found.player = PlayerPresence{busName, name, running, running ? pid : std::nullopt, "", false};
        if (running) found.running.push_back(found.player);
        return found;
    }

    // With later unset, the callback runs inside the controller's own call, which exercises
    // re-entry; with it set, it runs on the main thread in a later pass of the event loop. The
    // parameter hides the member of the same name, so the scripted result is not what is called
    // here.
    void reply(std::function<void()> answer) const {
        if (later) QTimer::singleShot(0, QCoreApplication::instance(), std::move(answer));
        else answer();
    }

    // The callbacks for looks, scripts and opening hold a pointer to this struct, so it must
    // outlive the controllers that use them. The default limit of 10 seconds is longer than the 5
    // second waits in the tests, so a check with the default does not end by timing out within
    // them.
    SpotifyController::Options options(double timeout = 10.0) {
        SpotifyController::Options o;
        o.locate = [this](bool watchActivity, std::function<void(PlayerLookup)> done) {
            looks.push_back(watchActivity);
            // The capture calls lookup() when the look begins, not when it is answered. Changing
            // the fields while a deferred look is pending therefore leaves that look with the old
            // player, which the test of a new choice relies on.
            reply([done = std::move(done), found = lookup()] { done(found); });
        };
        o.execute = [this](const PlayerPresence& player, const std::string& script,
                           std::function<void(SpotifyController::ScriptResult)> done) {
            scripts.push_back(script);
            scriptTargets.push_back(player.busName);
            // The result is likewise fixed when the script is sent. A test can still change answer
            // after calling refresh, as long as the look is deferred and the script has not gone
            // out yet.
            reply([done = std::move(done), result = answer] { done(result); });
        };
        // Captures only the shared queries object and not this, because it runs on a pool thread
        // where reading the player's plain fields would be a data race.
        o.permissionRequest = [queries = queries](std::int32_t pid, bool ask) { return queries->ask(pid, ask); };
        o.permissionTimeout = timeout;
        o.openPlayer = [this](const PlayerPresence&) {
            ++launches;
            return true;
        };
        return o;
    }
};

// One checkAccess call's outcome as seen by its caller.
struct Completion {
    // A count rather than a flag, so that a second answer to the same caller shows up as 2.
    int calls = 0;
    std::optional<bool> granted;
    bool onMainThread = true;

    // The handler points back at this object, so the Completion must stay in place until the last
    // answer that can still arrive.
    std::function<void(bool)> handler() {
        return [this](bool value) {
            ++calls;
            granted = value;
            // Once false it stays false, so one answer on the wrong thread is not hidden by a
            // later one on the right thread.
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        };
    }
};

class SpotifyControllerTest : public ::testing::Test {
protected:
    // Leaves no pool thread blocked at the end of a test.
    void TearDown() override {
        // Must come before the wait below: a query without an answer blocks its pool thread for
        // good, and waitForDone would then run out its 5 seconds and fail the test.
        player.queries->releaseAll();
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
        // Deliver the steps still queued, so they cannot leak into the next test.
        test::settle(20ms);
    }

    // Runs one access check whose query answers `status`, and waits for it.
    bool check(SpotifyController& controller, std::int32_t status) {
        // Needs a running player with a process ID, a controller without a permissionCheck and no
        // query already open. Otherwise no query takes the status, and it stays queued for a later
        // check in the same test.
        Completion done;
        controller.checkAccess(true, done.handler());
        player.queries->answer(status);
        EXPECT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
        // If the wait ran out, no answer was recorded and this returns false; the failed
        // expectation above still marks the test.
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
        // Supplying this check replaces the query altogether. hasAccess() records only what a
        // query decided, so it stays false below even in the round where the check allows control.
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
            EXPECT_EQ(refreshed(*controller), PlaybackInfo(true, "Song", "Artist", true, std::nullopt));
            EXPECT_EQ(performed(*controller, PlaybackAction::next), (Result{true, std::nullopt}));
            // The refresh ran before the command, so the status text comes first. The exact list
            // also shows that neither call sent anything extra.
            EXPECT_EQ(player.scripts, (std::vector<std::string>{statusScript, commandScript("next track")}));
        } else {
            EXPECT_EQ(refreshed(*controller), unavailable("Enable Jukebox controls in Quaverly on your computer."));
            EXPECT_EQ(performed(*controller, PlaybackAction::next),
                      (Result{false, "Enable Jukebox controls on your computer first."}));
            EXPECT_TRUE(player.scripts.empty());
        }
        // A player that is not running comes first, whatever the check says; the check itself
        // still answers with its own result.
        player.running = false;
        EXPECT_EQ(refreshed(*controller), unavailable("Open Jukebox on your computer to choose a song."));
        Completion stopped;
        controller->checkAccess(true, stopped.handler());
        EXPECT_EQ(stopped.granted, allowed);
    }
}

TEST_F(SpotifyControllerTest, GrantedQueryRunsOffTheMainThreadAndAnswersOnIt) {
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "looks answer later" : "looks answer at once");
        player.later = later;
        auto controller = std::make_shared<SpotifyController>(player.options());
        // Both rounds share one PermissionQueries, so the second starts with a count of 1;
        // comparing with before keeps the rounds independent.
        const int before = player.queries->calls();
        Completion done;
        controller->checkAccess(false, done.handler());
        EXPECT_EQ(done.calls, 0) << "the answer waits for the query";
        // In the deferred round the look is answered only once the event loop runs, so the query
        // begins during this wait. Reading the recorded arguments earlier would show the values of
        // the previous round or the defaults.
        ASSERT_TRUE(waitUntil([&] { return player.queries->calls() == before + 1; }, 5s));
        EXPECT_TRUE(controller->activePermissionRequest());
        EXPECT_EQ(player.queries->askedPid(), 4242) << "the process of the player found";
        EXPECT_FALSE(player.queries->askedUser()) << "the request flag is passed as ask-the-user";
        EXPECT_FALSE(player.queries->ranOnMainThread());

        player.queries->answer(0);
        ASSERT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
        EXPECT_EQ(done.granted, true);
        EXPECT_TRUE(done.onMainThread);
        EXPECT_TRUE(controller->hasAccess());
        EXPECT_FALSE(controller->accessReason());
        EXPECT_FALSE(controller->activePermissionRequest());
        EXPECT_EQ(refreshed(*controller), PlaybackInfo(true, "Song", "Artist", true, std::nullopt));
        EXPECT_EQ(player.queries->calls(), before + 1);
    }
}

TEST_F(SpotifyControllerTest, QueryOutcomesSetAccessAndReason) {
    struct Case {
        const char* name;
        std::int32_t status;
        bool restarted;  // the player's process changes while the query runs
        bool granted;
        std::optional<std::string> reason;
    };
    // Nothing refuses on this platform: a refusal reads like any other missing access.
    const std::string notEnabled = "Enable Jukebox controls in Quaverly on your computer.";
    // Only status 0 can grant access, and only for the same process. The three other statuses must
    // give the same reason text, so the message does not depend on which failure it was.
    const Case cases[] = {
        {"granted", 0, false, true, std::nullopt},
        {"granted, but the player restarted", 0, true, false, notEnabled},
        {"refused", -1743, false, false, notEnabled},
        {"process not found", -600, false, false, notEnabled},
        {"other failure", -1712, false, false, notEnabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The restarted row leaves 5151 behind, so the process ID has to be put back before the
        // next row.
        player.pid = 4242;
        auto controller = std::make_shared<SpotifyController>(player.options());
        // Start from the opposite outcome, so that every field has to be written.
        ASSERT_EQ(check(*controller, c.granted ? -1743 : 0), !c.granted);

        Completion done;
        controller->checkAccess(true, done.handler());
        // The first look has already answered with 4242 and the query is blocked, so only a
        // further look after the answer can see 5151. A grant given to the old process must not
        // carry over to the new one, although the status is 0.
        if (c.restarted) player.pid = 5151;
        player.queries->answer(c.status);
        ASSERT_TRUE(waitUntil([&] { return done.calls == 1; }, 5s));
        EXPECT_EQ(done.granted, c.granted);
        EXPECT_EQ(controller->hasAccess(), c.granted);
        EXPECT_EQ(controller->accessReason(), c.reason);
        EXPECT_FALSE(controller->activePermissionRequest());
        // Without access, refresh shows the recorded reason.
        if (!c.granted) {
            EXPECT_EQ(refreshed(*controller), unavailable(*c.reason));
        }
    }
}

TEST_F(SpotifyControllerTest, NoPlayerOrNoProcessMeansNoAccessWithoutAQuery) {
    for (bool noProcess : {false, true}) {
        // The two earlier outcomes leave different reasons: none after 0, and the refusal text
        // after -1743. After 0 the controller also starts with access, so the test shows that
        // access is withdrawn while the reason is left alone.
        for (std::int32_t earlier : {0, -1743}) {
            SCOPED_TRACE(std::string(noProcess ? "running without a process ID" : "not running") + ", earlier status "
                         + std::to_string(earlier));
            player.running = true;
            player.pid = 4242;
            auto controller = std::make_shared<SpotifyController>(player.options());
            check(*controller, earlier);
            // Taken after the first check and before the player disappears, as the value that the
            // second check must not touch.
            const auto reason = controller->accessReason();
            const int queries = player.queries->calls();
            if (noProcess) player.pid = std::nullopt;
            else player.running = false;

            Completion done;
            controller->checkAccess(true, done.handler());
            EXPECT_EQ(done.calls, 1) << "answered once the player is found";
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
    // Kept so that it can be compared after the second check: a value that is merely present would
    // not show that the same query is still registered.
    const auto query = controller->activePermissionRequest();
    ASSERT_TRUE(query);
    // Waits until the query has really begun, so that the final count of 1 means one query was
    // issued and not that a thread had yet to start.
    ASSERT_TRUE(waitUntil([&] { return player.queries->calls() == 1; }, 5s));

    Completion second;
    controller->checkAccess(true, second.handler());
    // A check that cannot start a query is not queued behind the open one. Its caller gets false
    // immediately and is not told when the first query later succeeds.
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
    // The limit is 50 ms; the bound of 45 ms leaves room for a timer that fires slightly early.
    EXPECT_GE(test::secondsSince(start), 0.045);
    EXPECT_EQ(first.granted, false);
    EXPECT_TRUE(first.onMainThread);
    // The query asks the bus daemon, not a person: running out of time means it did not answer.
    EXPECT_EQ(controller->accessReason(),
              "The desktop\u2019s message bus didn\u2019t answer in time. Enable Jukebox controls again.");
    EXPECT_FALSE(controller->hasAccess());
    EXPECT_TRUE(controller->activePermissionRequest()) << "the time-out leaves the query registered";
    EXPECT_EQ(refreshed(*controller), unavailable(*controller->accessReason()));

    // While the query is still open, checks answer false and ask nothing.
    Completion meanwhile;
    controller->checkAccess(true, meanwhile.handler());
    EXPECT_EQ(meanwhile.granted, false);

    player.queries->answer(0);
    // The first caller has had its answer, so its count can no longer signal progress. The query
    // being removed from the controller is what shows that the late status was handled.
    ASSERT_TRUE(waitUntil([&] { return !controller->activePermissionRequest(); }, 5s));
    EXPECT_TRUE(controller->hasAccess());
    EXPECT_FALSE(controller->accessReason());
    EXPECT_EQ(first.calls, 1) << "the caller got its one answer at the time-out";
    EXPECT_EQ(player.queries->calls(), 1);
    EXPECT_EQ(refreshed(*controller), PlaybackInfo(true, "Song", "Artist", true, std::nullopt));
}

// The counterpart of the late grant: the late status replaces the time-out text, so the user is no
// longer told that the message bus was slow once an answer has come.
TEST_F(SpotifyControllerTest, LateRefusalAfterTheTimeOutRecordsTheRefusal) {
    auto controller = std::make_shared<SpotifyController>(player.options(0.01));
    Completion first;
    controller->checkAccess(true, first.handler());
    ASSERT_TRUE(waitUntil([&] { return first.calls == 1; }, 5s));
    player.queries->answer(-1743);
    ASSERT_TRUE(waitUntil([&] { return !controller->activePermissionRequest(); }, 5s));
    EXPECT_FALSE(controller->hasAccess());
    // The text differs from the one recorded at the time-out, so finding it proves that the late
    // refusal was written.
    EXPECT_EQ(controller->accessReason(), "Enable Jukebox controls in Quaverly on your computer.");
    EXPECT_EQ(first.calls, 1);
}

TEST_F(SpotifyControllerTest, ControllerGoneBeforeTheAnswer) {
    Completion byAnswer, byTimeout;
    {
        auto controller = std::make_shared<SpotifyController>(player.options(0.05));
        // The only shared pointer ends with this block, so the controller is destroyed while its
        // query is open. The caller must still be answered, and with false even though the query
        // reports 0, since no controller is left to hold the access.
        controller->checkAccess(true, byAnswer.handler());
    }
    player.queries->answer(0);
    ASSERT_TRUE(waitUntil([&] { return byAnswer.calls == 1; }, 5s));
    EXPECT_EQ(byAnswer.granted, false);

    {
        auto controller = std::make_shared<SpotifyController>(player.options(0.05));
        controller->checkAccess(true, byTimeout.handler());
    }
    // No status has been given yet, so only the time limit can produce this answer; it has to keep
    // working without the controller.
    ASSERT_TRUE(waitUntil([&] { return byTimeout.calls == 1; }, 5s));
    EXPECT_EQ(byTimeout.granted, false);
    player.queries->answer(0);
    // The count includes the query of the first block. Reaching 2 shows that the late status was
    // taken, and the settling that follows gives any second callback the chance to arrive before
    // the count is checked.
    ASSERT_TRUE(waitUntil([&] { return player.queries->finished() == 2; }, 5s));
    test::settle(20ms);
    EXPECT_EQ(byTimeout.calls, 1);

    // A command still gets its one answer; a refresh's caller gets none (it went with the controller).
    player.later = true;
    std::vector<Result> commands;
    int refreshes = 0;
    {
        // With answers deferred, the looks are still pending when the controller goes, so nothing
        // has been sent yet. The abandoned command reports failure without a message.
        auto controller = std::make_shared<SpotifyController>(player.options());
        controller->perform(PlaybackAction::next, [&](Result result) { commands.push_back(result); });
        controller->refresh([&](PlaybackInfo) { ++refreshes; });
    }
    ASSERT_TRUE(waitUntil([&] { return !commands.empty(); }, 5s));
    test::settle(50ms);
    EXPECT_EQ(commands, (std::vector<Result>{{false, std::nullopt}}));
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(player.scripts.empty()) << "nothing was sent for a controller that is gone";
}

// The accepted range is 0.01 to 60 seconds, ends included, and values inside it pass through
// unchanged. NaN is listed because it compares false with everything, so an ordinary range test
// could let it through; it must become 60.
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
        options.locate = [](bool, std::function<void(PlayerLookup)> done) { done(PlayerLookup{}); };
        options.execute = [](const PlayerPresence&, const std::string&,
                             std::function<void(SpotifyController::ScriptResult)> done) { done(std::vector<std::string>{}); };
        options.permissionRequest = [](std::int32_t, bool) { return 0; };
        options.openPlayer = [](const PlayerPresence&) { return false; };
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
    // A limit of 0 is raised to 0.01 seconds, so the caller waits about 10 ms and is not refused
    // on the spot. The bound of 9 ms allows for an early timer.
    EXPECT_GE(test::secondsSince(start), 0.009);
    EXPECT_EQ(done.granted, false);
}

TEST_F(SpotifyControllerTest, StatusAnswersBecomeNowPlayingRecords) {
    using Items = std::vector<std::string>;
    const std::string noSong = "Choose a song in Jukebox on your computer.";
    const struct {
        const char* name;
        // A song is shown only for exactly three items whose last is "playing", "paused" or
        // "stopped" in lower case. An empty title is replaced by the player's name, while an empty
        // artist stays empty. A malformed list asks for a song; a failed script says the player
        // isn't responding.
        SpotifyController::ScriptResult answer;
        PlaybackInfo expected;
    } cases[] = {
        {"playing", Items{"Song", "Artist", "playing"}, PlaybackInfo(true, "Song", "Artist", true, std::nullopt)},
        {"paused", Items{"Song", "A, B", "paused"}, PlaybackInfo(true, "Song", "A, B", false, std::nullopt)},
        // What the MPRIS runner answers for a stopped player: the player's name stands as its title.
        {"stopped", Items{"", "Choose a song on your computer", "stopped"},
         PlaybackInfo(true, "Jukebox", "Choose a song on your computer", false, std::nullopt)},
        {"empty title", Items{"", "Artist", "playing"}, PlaybackInfo(true, "Jukebox", "Artist", true, std::nullopt)},
        {"empty artist", Items{"Song", "", "paused"}, PlaybackInfo(true, "Song", "", false, std::nullopt)},
        {"two items", Items{"Song", "playing"}, unavailable(noSong)},
        {"four items", Items{"Song", "Artist", "playing", "extra"}, unavailable(noSong)},
        {"no items", Items{}, unavailable(noSong)},
        {"other state", Items{"Song", "Artist", "buffering"}, unavailable(noSong)},
        {"state in another case", Items{"Song", "Artist", "Playing"}, unavailable(noSong)},
        {"script failed", Unexpected{ScriptFailure::failed},
         unavailable("Jukebox isn\u2019t responding. Check it on your computer.")},
    };
    auto options = player.options();
    options.permissionCheck = [] { return true; };
    // One controller serves all rows, so each row also checks that nothing from the previous
    // answer remains in the next record.
    auto controller = std::make_shared<SpotifyController>(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player.scripts.clear();
        player.answer = c.answer;
        EXPECT_EQ(refreshed(*controller), c.expected);
        // The list is cleared for each row, so this also shows that a malformed or failed answer
        // is not retried within the same refresh.
        EXPECT_EQ(player.scripts, std::vector<std::string>{statusScript});
    }
}

TEST_F(SpotifyControllerTest, StatusRulesComeInOrder) {
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "answers later" : "answers at once");
        player.later = later;
        player.running = true;
        player.scripts.clear();
        // A new controller for each round, because access granted in the first round would
        // otherwise still hold at the start of the second.
        auto controller = std::make_shared<SpotifyController>(player.options());
        // No access and no recorded reason.
        EXPECT_EQ(refreshed(*controller), unavailable("Enable Jukebox controls in Quaverly on your computer."));
        // Not running wins over no access.
        player.running = false;
        // Both conditions fail here, and the text shows which is tested first: opening the player
        // is asked for before enabling its controls.
        EXPECT_EQ(refreshed(*controller), unavailable("Open Jukebox on your computer to choose a song."));
        EXPECT_TRUE(player.scripts.empty()) << "no script runs without a player and access";
        // Access granted by a query; then the player quits: not running again, no script.
        player.running = true;
        // The refreshes above asked no query, so this status goes to the one that this check
        // starts.
        ASSERT_TRUE(check(*controller, 0));
        player.running = false;
        EXPECT_EQ(refreshed(*controller), unavailable("Open Jukebox on your computer to choose a song."));
        EXPECT_TRUE(player.scripts.empty());
        EXPECT_TRUE(controller->hasAccess()) << "refresh does not re-check access";
    }
}

TEST_F(SpotifyControllerTest, CommandsSendTheirScriptAndReportTheOutcome) {
    const struct {
        PlaybackAction action;
        const char* command;
    } actions[] = {
        {PlaybackAction::previous, "previous track"},
        {PlaybackAction::playPause, "playpause"},
        {PlaybackAction::next, "next track"},
    };
    // Only a failure counts against a command. The items that come back are ignored, so an empty
    // list and an unexpected one both mean success.
    const struct {
        const char* name;
        SpotifyController::ScriptResult answer;
        Result expected;
    } outcomes[] = {
        {"ok", std::vector<std::string>{"ok"}, Result{true, std::nullopt}},
        {"nothing back", std::vector<std::string>{}, Result{true, std::nullopt}},
        {"something else back", std::vector<std::string>{"what", "ever"}, Result{true, std::nullopt}},
        {"failed", Unexpected{ScriptFailure::failed},
         Result{false, "Jukebox couldn\u2019t complete that action. Check the player on your computer."}},
    };
    auto controller = std::make_shared<SpotifyController>(player.options());
    // One grant covers every combination below: 3 actions with 4 outcomes, in 2 ways of answering,
    // make 24 commands. A failed command must therefore not withdraw access.
    ASSERT_TRUE(check(*controller, 0));
    for (bool later : {false, true}) {
        player.later = later;
        for (const auto& a : actions) {
            for (const auto& o : outcomes) {
                SCOPED_TRACE(std::string(a.command) + ", " + o.name + (later ? ", later" : ""));
                player.scripts.clear();
                player.answer = o.answer;
                EXPECT_EQ(performed(*controller, a.action), o.expected);
                EXPECT_EQ(player.scripts, std::vector<std::string>{commandScript(a.command)});
            }
        }
    }
    // The comparisons above build their expected text with the helper, so this checks the helper
    // itself against a text written out in full.
    EXPECT_EQ(commandScript("playpause"),
              "with timeout of 2 seconds\n tell application id \"com.spotify.client\"\n  playpause\n end tell\n"
              "end timeout\nreturn {\"ok\"}");

    player.scripts.clear();
    player.running = false;
    EXPECT_EQ(performed(*controller, PlaybackAction::playPause), (Result{false, "Open Jukebox on your computer first."}));
    player.running = true;
    // Access belongs to a single controller, so a new one starts without it even though the player
    // is the same.
    auto noAccess = std::make_shared<SpotifyController>(player.options());
    EXPECT_EQ(performed(*noAccess, PlaybackAction::playPause),
              (Result{false, "Enable Jukebox controls on your computer first."}));
    EXPECT_TRUE(player.scripts.empty());
}

// Every text names the player found, whatever it is called; with no player at all they say so.
TEST_F(SpotifyControllerTest, TextsNameThePlayerFoundOrSayThereIsNone) {
    const std::string name = "VLC media player";
    player.name = name;
    player.busName = "org.mpris.MediaPlayer2.vlc";
    auto controller = std::make_shared<SpotifyController>(player.options());
    // Builds the expected record with the renamed player in the title as well, since the helper's
    // default title names "Jukebox".
    const auto off = [&](const std::string& reason) { return unavailable(reason, name + " on your computer"); };

    EXPECT_EQ(refreshed(*controller), off("Enable VLC media player controls in Quaverly on your computer."));
    EXPECT_EQ(performed(*controller, PlaybackAction::next),
              (Result{false, "Enable VLC media player controls on your computer first."}));
    ASSERT_TRUE(check(*controller, 0));
    player.answer = Unexpected{ScriptFailure::failed};
    EXPECT_EQ(refreshed(*controller), off("VLC media player isn\u2019t responding. Check it on your computer."));
    EXPECT_EQ(performed(*controller, PlaybackAction::next),
              (Result{false, "VLC media player couldn\u2019t complete that action. Check the player on your computer."}));
    // A single item is not a valid status even though it is a known state, so the text asks for a
    // song.
    player.answer = std::vector<std::string>{"playing"};
    EXPECT_EQ(refreshed(*controller), off("Choose a song in VLC media player on your computer."));
    player.running = false;
    EXPECT_EQ(refreshed(*controller), off("Open VLC media player on your computer to choose a song."));
    EXPECT_EQ(performed(*controller, PlaybackAction::previous),
              (Result{false, "Open VLC media player on your computer first."}));
    EXPECT_EQ(controller->player().name, name);

    // No player running and none chosen: nothing to open, and the phones are told so.
    player.busName.clear();
    const PlaybackInfo none(false, "Music on your computer", "", std::nullopt, "No music player is running on the computer.");
    EXPECT_EQ(refreshed(*controller), none);
    EXPECT_EQ(performed(*controller, PlaybackAction::playPause),
              (Result{false, "No music player is running on the computer."}));
    EXPECT_FALSE(controller->openPlayer()) << "no player to open";
    EXPECT_EQ(player.launches, 0);

    // The chosen player, not running, is opened by its name.
    player.busName = "org.mpris.MediaPlayer2.vlc";
    // The result is not needed; the refresh lets the controller find the chosen player again after
    // the looks that found none. The player is still not running, so this is the case where
    // opening it makes sense.
    refreshed(*controller);
    EXPECT_TRUE(controller->openPlayer());
    EXPECT_EQ(player.launches, 1);
}

// The poll reads the players' states (to follow the active one); commands, access checks and
// plain looks do not, so a hung player elsewhere on the bus cannot slow them down.
TEST_F(SpotifyControllerTest, OnlyTheRefreshWatchesThePlayersActivity) {
    auto options = player.options();
    options.permissionCheck = [] { return true; };
    auto controller = std::make_shared<SpotifyController>(options);
    refreshed(*controller);
    performed(*controller, PlaybackAction::next);
    test::located(*controller);
    // One entry for each call above, in order: refresh, command, plain look. Only the first may
    // ask for activity.
    EXPECT_EQ(player.looks, (std::vector<bool>{true, false, false}));
    auto checked = std::make_shared<SpotifyController>(player.options());
    check(*checked, 0);
    // The second controller shares the same record, so the last entry belongs to its access check,
    // however many looks that check made.
    EXPECT_EQ(player.looks.back(), false);
}

// One refresh at a time: callers that come while one runs share the next one, which starts when
// the running one ends, so that every caller gets a state read after it asked.
TEST_F(SpotifyControllerTest, RefreshesRunOneAtATimeAndLaterCallersShareTheNext) {
    // Deferred answers keep the first refresh open while the other two callers arrive; with
    // answers at once it would be over before they asked.
    player.later = true;
    auto options = player.options();
    options.permissionCheck = [] { return true; };
    auto controller = std::make_shared<SpotifyController>(options);
    std::vector<std::pair<int, std::string>> answers;
    controller->refresh([&](PlaybackInfo info) {
        answers.emplace_back(1, info.title);
        // What the next refresh reads: the waiting callers must see this one.
        player.answer = std::vector<std::string>{"Third", "Artist", "playing"};
    });
    player.answer = std::vector<std::string>{"Second", "Artist", "playing"};  // read by the first refresh
    controller->refresh([&](PlaybackInfo info) { answers.emplace_back(2, info.title); });
    controller->refresh([&](PlaybackInfo info) { answers.emplace_back(3, info.title); });
    EXPECT_EQ(player.looks.size(), 1u) << "the second waits for the first";
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 3; }, 5s));
    test::settle(20ms);
    // The first refresh sends its script after the change to "Second" and so reads that. Its
    // callback then sets "Third", which the one refresh shared by callers 2 and 3 reads. Had they
    // joined the running refresh, they would have received "Second".
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::string>>{{1, "Second"}, {2, "Third"}, {3, "Third"}}));
    // Three callers cost two looks and two scripts, since the waiting ones are served together.
    EXPECT_EQ(player.looks.size(), 2u);
    EXPECT_EQ(player.scripts.size(), 2u);
}

// A new choice of player makes a look begun before it count for nothing: the caller gets the new
// player's state.
TEST_F(SpotifyControllerTest, ALookBegunBeforeANewChoiceCountsForNothing) {
    player.later = true;
    // A stopped player with an empty title is shown under its own name, so the title received
    // tells which player the answer belongs to.
    player.answer = std::vector<std::string>{"", "Choose a song on your computer", "stopped"};
    auto options = player.options();
    options.permissionCheck = [] { return true; };
    auto controller = std::make_shared<SpotifyController>(options);
    std::vector<std::string> titles;
    controller->refresh([&](PlaybackInfo info) { titles.push_back(info.title); });
    // The look under way finds the player chosen before.
    player.name = "Radio";
    player.busName = "org.mpris.MediaPlayer2.radio";
    // Must come after the fields change: the look begun again has to find the new player, while
    // the pending one still carries "Jukebox" from its capture.
    controller->playerChanged();
    ASSERT_TRUE(waitUntil([&] { return !titles.empty(); }, 5s));
    test::settle(20ms);
    EXPECT_EQ(titles, std::vector<std::string>{"Radio"});
    EXPECT_EQ(player.looks.size(), 2u);
    // The outdated look is dropped before a script is sent, so the earlier player is not contacted
    // at all. The caller still gets exactly one answer, from the second look.
    EXPECT_EQ(player.scriptTargets, std::vector<std::string>{"org.mpris.MediaPlayer2.radio"});
    EXPECT_EQ(controller->player().name, "Radio");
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
        // Calls back in with the opposite value, so a nested answer would appear as an extra
        // false. The continuation must therefore be taken out before it is called.
        reply.resolve(!granted);  // from inside: already taken out, so nothing happens
    };
    EXPECT_FALSE(reply.isResolved());
    reply.resolve(true);
    reply.resolve(false);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(reply.isResolved());
    // The continuation is emptied once used, so whatever it captured is not held for as long as
    // the reply exists.
    EXPECT_FALSE(reply.continuation);
}

}  // namespace
}  // namespace quaverly
