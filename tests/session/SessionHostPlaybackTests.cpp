// Singers' playback commands: checks, the owner's callback on the main thread, remembered answers.
#include "SessionHostFixture.h"

using namespace quaverly;
using namespace quaverly::test;

namespace {
// Both fields are optional so that a test can send a command with its action or its ID left out.
Message playback(std::optional<std::string> action, std::optional<std::string> requestID) {
    Message m;
    m.kind = MessageKind::playback;
    m.action = std::move(action);
    m.requestID = std::move(requestID);
    return m;
}
// Keeps the order of arrival, so back() is the newest answer. It is built anew on each call, which
// lets waitUntil poll it.
std::vector<Message> resultsOf(const TestPeer& peer) {
    std::vector<Message> out;
    for (const auto& m : peer.received)
        if (m.kind == MessageKind::playbackResult) out.push_back(m);
    return out;
}
}  // namespace

class SessionHostPlayback : public SessionHostFixture {
protected:
    // Waits until a snapshot shows the song, so the host knows the player's state before a test
    // sends its first command. With available set to false the same setup leads to refusals.
    TestPeer& singerWithPlayer(bool available = true) {
        startRoom();
        host->updatePlayback(PlaybackInfo(available, "Song", "Artist", true));
        TestPeer& singer = join("DJ");
        EXPECT_TRUE(waitUntil([&] { return last().playback.title == "Song"; }));
        return singer;
    }
};

TEST_F(SessionHostPlayback, ARequestRunsOnceOnTheMainThreadAndItsAnswerIsRemembered) {
    TestPeer& singer = singerWithPlayer();
    const std::string id = Uuid::random().text();
    singer.send(playback("playPause", id));
    ASSERT_TRUE(waitUntil([&] { return playbackCalls.size() == 1; }));
    EXPECT_EQ(playbackCalls[0].action, PlaybackAction::playPause);
    singer.send(playback("playPause", id));  // while the owner is still working: no answer
    settle();
    EXPECT_TRUE(resultsOf(singer).empty());

    playbackCalls[0].completion(true, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 1; }));
    const Message answer = resultsOf(singer)[0];
    EXPECT_EQ(answer.requestID, id);
    EXPECT_EQ(answer.success, true);
    EXPECT_FALSE(answer.reason);
    EXPECT_EQ(answer.playbackInfo->title, "Song");

    // It contradicts the first completion on purpose: had it counted, there would be a third
    // result or the repeat would bring back a failure.
    playbackCalls[0].completion(false, std::string("again"));  // a second completion changes nothing
    singer.send(playback("playPause", id));                     // a repeat gets the stored answer
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 2; }));
    settle();
    // One result came from the completion and one from the repeat. The settle before this gives an
    // extra one time to show up.
    EXPECT_EQ(resultsOf(singer).size(), 2u);
    EXPECT_EQ(resultsOf(singer)[1], answer);
    EXPECT_EQ(playbackCalls.size(), 1u);
}

TEST_F(SessionHostPlayback, RequestIDsThatAreNotUuidsAreIgnored) {
    TestPeer& singer = singerWithPlayer();
    const std::string uuid = Uuid::random().text();
    std::string lower = uuid;
    // The parameter is an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    singer.send(playback("next", "word"));
    singer.send(playback("next", std::nullopt));
    singer.send(playback("next", uuid + "0"));
    // Still 36 characters long, but G is not a hexadecimal digit, so a check of the length alone
    // would let it through.
    singer.send(playback("next", uuid.substr(0, 35) + "G"));
    singer.send(playback("next", lower));  // either letter case reads as a UUID
    // The commands share one connection and arrive in order, so once the fifth has led to a call
    // the four before it have been dealt with. The owner never completes that call, so any result
    // seen below would be an answer to a bad ID.
    ASSERT_TRUE(waitUntil([&] { return playbackCalls.size() == 1; }));
    settle();
    EXPECT_EQ(playbackCalls.size(), 1u);
    EXPECT_TRUE(resultsOf(singer).empty());
}

TEST_F(SessionHostPlayback, UnknownActionsAreRefused) {
    TestPeer& singer = singerWithPlayer();
    // The first differs from a valid action only in its capital P, so matching is by exact case.
    // The player is available here, which leaves the action as the only ground for refusal.
    for (const auto& action : std::vector<std::optional<std::string>>{"PlayPause", "stop", std::nullopt,
                                                                        std::string(17, 'n')}) {
        // Each try needs a new ID, as a repeated one would get the stored answer of an earlier
        // try.
        const std::string id = Uuid::random().text();
        singer.send(playback(action, id));
        ASSERT_TRUE(waitUntil([&] {
            auto r = resultsOf(singer);
            return !r.empty() && r.back().requestID == id;
        }));
        EXPECT_EQ(resultsOf(singer).back().reason, "Unknown playback action");
        EXPECT_EQ(resultsOf(singer).back().success, false);
    }
    EXPECT_TRUE(playbackCalls.empty());
}

TEST_F(SessionHostPlayback, AnUnavailablePlayerIsRefusedWithItsReasonOrTheDefault) {
    TestPeer& singer = singerWithPlayer(false);
    // This player was set up without a reason, so the default text is sent.
    singer.send(playback("next", Uuid::random().text()));
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 1; }));
    EXPECT_EQ(resultsOf(singer)[0].reason, "Enable music player controls on your computer");

    host->updatePlayback(PlaybackInfo(false, "Song", "Artist", std::nullopt, std::string("Spotify isn’t running")));
    // The status shows that the host has taken in the new reason before the next request goes out.
    ASSERT_TRUE(singer.waitFor(MessageKind::status));
    singer.send(playback("next", Uuid::random().text()));
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 2; }));
    EXPECT_EQ(resultsOf(singer)[1].reason, "Spotify isn’t running");
    EXPECT_EQ(resultsOf(singer)[1].playbackInfo->reason, "Spotify isn’t running");

    host->updatePlayback(PlaybackInfo(true, "Song", "Artist"));
    // The player now counts as available, so this refusal comes from the missing callback alone.
    // Its info carries no reason, which brings back the default text.
    host->setOnPlayback(nullptr);  // no one to carry it out
    singer.send(playback("next", Uuid::random().text()));
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 3; }));
    EXPECT_EQ(resultsOf(singer)[2].reason, "Enable music player controls on your computer");
    EXPECT_TRUE(playbackCalls.empty());
}

// The host remembers 32 requests. After 33 the first has been dropped and the second is the oldest
// one left.
TEST_F(SessionHostPlayback, TheThirtyThirdRequestForgetsTheFirst) {
    TestPeer& singer = singerWithPlayer();
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i) {
        ids.push_back(Uuid::random().text());
        singer.send(playback("next", ids.back()));
        ASSERT_TRUE(waitUntil([&] { return playbackCalls.size() == std::size_t(i + 1); })) << i;
        playbackCalls.back().completion(true, std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == std::size_t(i + 1); }));
        // At 0.3 s apart that is about 3.3 commands a second. The clock is moved directly because
        // tick accepts no step shorter than a housekeeping period.
        clock->advance(0.3);  // stay under four commands a second
    }
    // This has to come before ids[0]: running that one again takes up a place and would push
    // ids[1] out. The stored answer makes 34 results while the calls stay at 33.
    singer.send(playback("next", ids[1]));  // still remembered
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 34; }));
    singer.send(playback("next", ids[0]));  // forgotten: runs again
    ASSERT_TRUE(waitUntil([&] { return playbackCalls.size() == 34; }));
}

TEST_F(SessionHostPlayback, ASingerRemovedBeforeTheMainThreadRunsItIsSkipped) {
    TestPeer& singer = singerWithPlayer();
    // The request and the leave travel in one write, so the host handles both (and removes the
    // singer) before the main thread gets its turn with the request.
    Bytes both = ControlFramer::encode(playback("next", Uuid::random().text()).encoded().value()).value();
    const Bytes leave = ControlFramer::encode(Message{MessageKind::leave}.encoded().value()).value();
    // The framed messages are simply joined end to end, request first. In the other order the
    // singer would be gone before the request was read.
    both.insert(both.end(), leave.begin(), leave.end());
    singer.sendRaw(both);
    // The close shows that the leave has been handled. The settle then gives the main thread its
    // turn with the queued request, which must find the singer gone and not call the owner.
    EXPECT_TRUE(singer.waitClosed());
    settle();
    EXPECT_TRUE(playbackCalls.empty());
    EXPECT_TRUE(resultsOf(singer).empty());
}

TEST_F(SessionHostPlayback, AnOwnerFailureIsAnsweredWithItsBoundedReason) {
    TestPeer& singer = singerWithPlayer();
    singer.send(playback("previous", Uuid::random().text()));
    ASSERT_TRUE(waitUntil([&] { return playbackCalls.size() == 1; }));
    EXPECT_EQ(playbackCalls[0].action, PlaybackAction::previous);
    // From another thread, as an owner may.
    std::thread([c = playbackCalls[0].completion] { c(false, std::string(300, 'x') + "\n"); }).join();
    // Joining the thread only means that the completion call has returned; the answer still has to
    // travel through the host to the peer.
    ASSERT_TRUE(waitUntil([&] { return resultsOf(singer).size() == 1; }));
    EXPECT_EQ(resultsOf(singer)[0].success, false);
    // The 300 letters are cut to 240, the same limit as for the reason in the player's info, and
    // the newline does not come through.
    EXPECT_EQ(resultsOf(singer)[0].reason, std::string(240, 'x'));
}
