// The singer page's gateway in one process: a real room (session host) and the page server over
// real TLS on loopback, with the page played by Qt's WebSocket client. What a browser proves, says
// and sends reaches the room as an ordinary singer's; what it must not do is refused in words.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <mutex>

#include "PageClient.h"
#include "session/SessionClient.h"
#include "session/SessionHost.h"
#include "support/Wait.h"
#include "web/SingerPageServer.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::PageClient;
using test::waitUntil;

// Fixture that joins a session host to a page server: each host snapshot is copied into room and
// passed on to the server as an invite, while the other callbacks record what arrived. Tests act
// as a page and then poll these fields with waitUntil, because the results come back through
// callbacks and not as return values.
class BrowserGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        SerialQueue::main();
        ASSERT_TRUE(folder.isValid());
        // The folder is new for each test, so the certificate is made afresh there, for the one
        // address the pages connect to.
        auto certificate = WebCertificate::loadOrMake(folder.path(), {"127.0.0.1"});
        ASSERT_TRUE(certificate) << certificate.error();

        host = SessionHost::make();
        // The snapshot can arrive before the server is made or after it is reset, so the pointer
        // is checked on each call.
        host->onSnapshot = [this](const HostSnapshot& s) {
            room = s;
            std::optional<RoomCodes::Invite> invite;
            // An invite needs a running room, a code and a nonzero port. With two singers the code
            // is empty, so the server gets no invite together with true for a full room.
            if (s.running && !s.code.empty() && s.port) invite = RoomCodes::Invite{s.code, s.port};
            if (server) server->updateRoom(invite, s.running && s.singers.size() >= 2);
        };
        // Audio is recorded under the mutex, the same one received() takes to copy the list.
        host->setOnAudio([this](const AudioPacket& packet) {
            std::lock_guard lock(mutex);
            packets.push_back(packet);
        });
        host->setOnVocalGain([this](std::uint32_t, float dB) {
            std::lock_guard lock(mutex);
            gains.push_back(dB);
        });
        // There is no music player here: the action is noted and reported as done at once, with no
        // error.
        host->setOnPlayback([this](PlaybackAction action, SessionHost::PlaybackCompletion done) {
            actions.push_back(action);
            done(true, std::nullopt);
        });

        SingerPageServer::Options options;
        options.certificate = std::move(*certificate);
        options.names = {"127.0.0.1"};
        server = SingerPageServer::make(std::move(options));
        // A failed listen leaves port at 0, so the wait at the end of SetUp runs out and prints
        // listenError.
        server->onListening = [this](std::optional<std::uint16_t> p, const std::string& error) {
            port = p.value_or(0);
            listenError = error;
        };
        server->onNotice = [this](const std::string& text) { notices.push_back(text); };
        server->start();
        PlaybackInfo player;
        player.available = true;
        player.title = "Test Song";
        player.isPlaying = true;
        host->updatePlayback(player);
        host->start();
        // Both values are needed before a page can join: the port to connect to and the code to
        // prove. They come from different objects, in either order.
        ASSERT_TRUE(waitUntil([&] { return port != 0 && !room.code.empty(); }, 20s)) << listenError;
    }

    void TearDown() override {
        // A test may already have reset the server, hence the check. The server goes before the
        // host, and once it is null the host's last snapshots only update room.
        if (server) server->stop("The computer ended the room.");
        server.reset();
        host->stop();
        // The callbacks write into this fixture, so the closing snapshot is awaited while the
        // fixture still exists. A timeout here does not fail the test.
        waitUntil([&] { return !room.running; }, 5s);
    }

    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port); }

    // A page that has proven the room's current code and been let in.
    std::unique_ptr<PageClient> joinedPage(const std::string& name) {
        auto page = std::make_unique<PageClient>(port, origin());
        EXPECT_TRUE(page->waitOpen());
        // The code is read at the moment of the call, so a second page joined later proves the
        // renewed code and not the first one.
        page->prove(room.code, name);
        // EXPECT and not ASSERT, because ASSERT can only return from a void function and this one
        // returns the page.
        EXPECT_TRUE(page->waitForStatus([](const auto& s) { return s["ready"] == true; }, 20s))
            << (page->messages.empty() ? "nothing" : page->messages.back().dump());
        return page;
    }

    // Returns a copy, so callers can walk the packets without holding the lock while more arrive.
    std::vector<AudioPacket> received() {
        std::lock_guard lock(mutex);
        return packets;
    }

    QTemporaryDir folder;
    std::shared_ptr<SessionHost> host;
    std::shared_ptr<SingerPageServer> server;
    HostSnapshot room;
    std::uint16_t port = 0;
    std::string listenError;
    std::vector<std::string> notices;
    std::mutex mutex;
    std::vector<AudioPacket> packets;
    std::vector<float> gains;
    std::vector<PlaybackAction> actions;
};

TEST_F(BrowserGatewayTest, AProvenPageSingsAsARoomSingerWithItsLossesKeptAsGaps) {
    // Copied before joining, since the next snapshot overwrites room.
    const std::string firstCode = room.code;
    auto page = joinedPage("Ada");
    ASSERT_TRUE(waitUntil([&] { return room.singers.size() == 1; }, 10s));
    EXPECT_EQ(room.singers[0].name, "Ada");
    EXPECT_NE(room.code, firstCode) << "the code admits one singer and is renewed";

    page->sendText(R"({"kind":"mute","muted":false})");
    // The page's own status and then the room's snapshot are awaited, so no frame is sent until
    // both show the singer unmuted.
    ASSERT_TRUE(page->waitForStatus([](const auto& s) { return s["muted"] == false; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return !room.singers[0].muted; }, 10s));

    // Ten frames, then the page drops five (a slow network), then ten more.
    for (std::uint32_t i = 0; i < 10; ++i) page->sendFrame(i, 240ull * i, -1000);
    // The last frame before the gap was number 9, starting at sample 2160. Number 15 starts at 240
    // × 15 = 3600 instead of 2400, so 1200 samples are missing and must stay missing.
    for (std::uint32_t i = 15; i < 25; ++i) page->sendFrame(i, 240ull * i, -2000);
    ASSERT_TRUE(waitUntil([&] { return received().size() >= 20; }, 10s)) << received().size() << " packets";
    const auto got = received();
    // Stops the test on a wrong count, as the loop indexes got[0] and depends on exactly ten
    // packets on each side of the gap.
    ASSERT_EQ(got.size(), 20u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Positions are compared relative to the first packet, so the room may start counting
        // anywhere. Packet 10 is frame 15 and must lie 3600 samples after packet 0.
        const std::uint64_t expected = 240ull * (i < 10 ? i : i + 5);
        EXPECT_EQ(got[i].firstSampleIndex - got[0].firstSampleIndex, expected) << "packet " << i;
        ASSERT_EQ(got[i].samples.size(), 240u);
        EXPECT_EQ(got[i].samples[100], i < 10 ? -1000 : -2000) << "packet " << i;
    }
    // Repeats and stale frames are the page's mistakes: dropped, not played twice.
    page->sendFrame(24, 240ull * 24, -3000);
    // A fresh number with an old position: sample 2400 lies inside the gap, behind the 5760
    // already reached by frame 24. It must not fill the gap afterwards.
    page->sendFrame(26, 240ull * 10, -3000);
    // A dropped frame gives nothing to wait for, so a fixed time passes before the count is
    // checked again.
    test::settle(300ms);
    EXPECT_EQ(received().size(), 20u);

    page->sendText(R"({"kind":"gain","db":18})");
    page->sendText(R"({"kind":"playback","action":"playPause"})");
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !gains.empty() && gains.back() == 18.0f && !actions.empty();
    }, 10s)) << gains.size() << " boosts, the last " << (gains.empty() ? -1.0f : gains.back()) << "; "
              << actions.size() << " playback commands; " << page->messages.back().dump();
    EXPECT_EQ(actions[0], PlaybackAction::playPause);

    page->sendText(R"({"kind":"leave"})");
    const auto ended = page->waitFor("ended", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["message"], "You left the room.");
    EXPECT_TRUE(page->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return room.singers.empty(); }, 10s));
}

TEST_F(BrowserGatewayTest, WhatAPageMustNotDoIsRefusedInWords) {
    // A code the room showed before: the first page takes it, the second is told it expired.
    const std::string taken = room.code;
    // Kept in scope to the end: Ada holds her place while the refusals run, which is why the final
    // count is one singer.
    auto first = joinedPage("Ada");

    struct Case {
        const char* what;
        std::function<void(PageClient&)> act;
        const char* reason;
        const char* words;
    };
    // The reason is a fixed word compared whole, while words is only a part to be found in the
    // message, so the rest of the sentence can be reworded.
    const std::vector<Case> cases = {
        {"a wrong code", [](PageClient& p) { p.prove("0000-0000-0000-0000-0000-0000-0000", "Eve"); }, "wrongCode",
         "Scan the QR code"},
        {"an expired code", [&](PageClient& p) { p.prove(taken, "Bob"); }, "expiredCode", "expired"},
        {"audio before the proof", [](PageClient& p) { p.sendFrame(0, 0, 100); }, "protocol", "before the pairing proof"},
        {"a message that is not JSON", [](PageClient& p) { p.sendText("hello"); }, "protocol", "does not understand"},
        {"a control before the proof", [](PageClient& p) { p.sendText(R"({"kind":"mute","muted":false})"); },
         "protocol", "prove the pairing code first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageClient page(port, origin());
        ASSERT_TRUE(page.waitOpen());
        // Each case acts only after the challenge has come, so the refusal answers that act on an
        // open connection still waiting for its proof.
        ASSERT_TRUE(page.waitFor("challenge", 10s));
        c.act(page);
        const auto refused = page.waitFor("refused", 10s);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["reason"], c.reason);
        EXPECT_NE((*refused)["message"].get<std::string>().find(c.words), std::string::npos) << refused->dump();
        EXPECT_TRUE(page.waitClosed());
    }
    EXPECT_EQ(room.singers.size(), 1u) << "no refused page reached the room";
}

TEST_F(BrowserGatewayTest, APageThatNeverProvesIsClosedAfterTheDeadline) {
    PageClient page(port, origin());
    ASSERT_TRUE(page.waitOpen());
    // The page stays silent on purpose. The server's deadline has to be shorter than this wait, or
    // the test fails.
    const auto refused = page.waitFor("refused", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["reason"], "timeout");
    EXPECT_TRUE(page.waitClosed());
    EXPECT_TRUE(waitUntil([&] { return server->singerCount() == 0; }, 5s));
}

TEST_F(BrowserGatewayTest, TheWebSocketAnswersOnlyThePagesOwnOrigin) {
    const std::string self = "https://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string fields;
        const char* status;
        const char* words;
    };
    // The foreign origins differ from self in the host, in the scheme alone and in the port alone,
    // so a check that compares only part of the origin would let one through.
    const std::vector<Case> cases = {
        {"", "HTTP/1.1 403", "no Origin"},
        {"Origin: https://evil.example\r\n", "HTTP/1.1 403", "foreign Origin"},
        {"Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n", "HTTP/1.1 403", "foreign Origin"},
        {"Origin: https://127.0.0.1:1\r\n", "HTTP/1.1 403", "foreign Origin"},
        {"Origin: " + self + "\r\n", "HTTP/1.1 101", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string answer = test::rawUpgradeAnswer(port, c.fields);
        // rfind starting at 0 can match only at the very beginning, so this tests that the answer
        // starts with the status.
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.words), std::string::npos) << answer;
    }
}

TEST_F(BrowserGatewayTest, ThirdSingerIsRefusedAndTheRoomsEndReachesThePages) {
    auto ada = joinedPage("Ada");
    auto native = SessionClient::make();
    std::vector<ClientSnapshot> seen;
    native->onSnapshot = [&](const ClientSnapshot& s) { seen.push_back(s); };
    ASSERT_TRUE(waitUntil([&] { return !room.code.empty(); }, 10s));
    // Saved now because the code becomes empty once the second singer is in, and the third page
    // still needs one to offer.
    const std::string lastCode = room.code;
    native->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", room.port), room.code, "Nat");
    ASSERT_TRUE(waitUntil([&] { return !seen.empty() && seen.back().isReady; }, 20s));
    // The third page must not try before the host has reported the full room, as that snapshot is
    // also what tells the server.
    ASSERT_TRUE(waitUntil([&] { return room.singers.size() == 2 && room.code.empty(); }, 10s));

    PageClient third(port, origin());
    ASSERT_TRUE(third.waitOpen());
    third.prove(lastCode, "Cy");
    const auto refused = third.waitFor("refused", 10s);
    ASSERT_TRUE(refused);
    // Nat has already used this code, yet the answer is full and not expiredCode: a full room is
    // reported ahead of a spent code.
    EXPECT_EQ((*refused)["reason"], "full");

    server->stop("The computer ended the room.");
    const auto ended = ada->waitFor("ended", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["message"], "The computer ended the room.");
    EXPECT_TRUE(ada->waitClosed());
    // Stopping the page server takes only Ada out. Nat is connected to the host directly and
    // stays, so two singers become one.
    EXPECT_TRUE(waitUntil([&] { return room.singers.size() == 1; }, 10s)) << "the browser singer left the room";
    native->disconnect();
    // Leaves the pointer null, so TearDown does not stop the server a second time.
    server.reset();
}

}  // namespace
}  // namespace quaverly
