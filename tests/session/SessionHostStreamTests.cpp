// Hostile control streams, delivered byte for byte as the host's listener would hand them over
// (an in-memory connection, so that the cut between receives is exactly the one given): frames
// that are JSON but not a message, frame headers announcing more than a frame, a stream that ends
// inside a frame. The host answers what came before the fault, nothing after it, ends the channel
// and lets the singer go.
#include <chrono>
#include <string>
#include <vector>

#include "SessionHostFixture.h"
#include "support/InMemoryConnection.h"

using namespace quaverly;
using namespace quaverly::test;

using SessionHostStream = SessionHostFixture;

namespace {

Bytes frame(const std::string& json) {
    return ControlFramer::encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())).value();
}
Bytes header(std::uint32_t length) {
    return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The kinds of the host's answers, in order; a frame that does not decode shows as "?".
std::vector<std::string> kindsOf(const Bytes& sent) {
    std::vector<std::string> kinds;
    ControlFramer framer;
    auto payloads = framer.append(sent);
    if (!payloads) return {"oversized"};
    for (const auto& payload : *payloads) {
        auto message = Message::decode(payload);
        kinds.push_back(message ? message->kind : "?");
    }
    if (!framer.pending().empty()) kinds.push_back("partial");
    return kinds;
}

const Bytes hello = frame(R"({"kind":"hello","name":"Eve"})");
const Bytes ping = frame(R"({"kind":"ping"})");

struct Case {
    const char* what;
    std::vector<Bytes> chunks;  // what each receive hands over
    std::vector<std::string> answers;
};

}  // namespace

TEST_F(SessionHostStream, AFaultyFrameEndsTheChannelAndNothingAfterItIsAnswered) {
    const Case cases[] = {
        // JSON, but not a message: the frame ends the channel before the ping behind it.
        {"a mute whose value is text", {concat({ping, frame(R"({"kind":"mute","muted":"yes","revision":1})"), ping})}, {"pong"}},
        {"an array", {concat({ping, frame("[1,2,3]"), ping})}, {"pong"}},
        {"a bare string", {concat({ping, frame(R"("ping")"), ping})}, {"pong"}},
        {"a kind that is a number", {concat({ping, frame(R"({"kind":5})"), ping})}, {"pong"}},
        {"a negative revision", {concat({ping, frame(R"({"kind":"gain","revision":-1,"vocalGainDB":3})"), ping})}, {"pong"}},
        {"a fractional revision", {concat({ping, frame(R"({"kind":"gain","revision":1.5,"vocalGainDB":3})"), ping})}, {"pong"}},
        {"a name that is a number", {concat({ping, frame(R"({"kind":"hello","name":7})"), ping})}, {"pong"}},
        // Headers announcing more than a frame: what came in earlier receives is answered; the
        // rest of the receive that holds the header is dropped with it.
        {"a length of 4 GiB", {ping, concat({header(0xFFFFFFFF), ping})}, {"pong"}},
        {"a length one over a frame", {ping, concat({header(ControlFramer::maximumLength + 1), ping})}, {"pong"}},
        // The peer ends its stream inside a frame.
        {"a stream cut inside a frame", {concat({ping, header(100), Bytes(10, '{')})}, {"pong"}},
        {"a stream cut inside a header", {concat({ping, Bytes{0, 0}})}, {"pong"}},
    };
    startRoom();
    for (const auto& c : cases) {
        auto connection = InMemoryConnection::make(c.chunks);
        host->acceptForTesting(connection);
        ASSERT_TRUE(connection->waitEnded(std::chrono::seconds(10))) << c.what;
        EXPECT_EQ(kindsOf(connection->sent()), c.answers) << c.what;
    }
}

TEST_F(SessionHostStream, AnAdmittedSingerWhoseStreamTurnsFaultyIsLetGoAndTheInviteRenewed) {
    const Case cases[] = {
        // In one receive with the hello: the fault comes before the audio listener is ready, so
        // no welcome leaves.
        {"a wrong shape with the hello", {concat({hello, frame(R"({"kind":"mute","muted":1,"revision":1})"), ping})}, {}},
        // In a later receive: welcomed first, then cut off.
        {"a wrong shape after the welcome", {hello, concat({frame(R"({"kind":"gain","revision":"1"})"), ping})}, {"welcome"}},
        {"an oversized header after the welcome", {hello, ping, concat({header(0x00010000), ping})}, {"welcome", "pong"}},
        {"a second hello of the wrong shape", {hello, concat({frame(R"({"kind":"hello","name":["Eve"]})"), ping})}, {"welcome"}},
        {"a stream cut inside a frame after the welcome", {hello, concat({ping, header(40), Bytes(3, ' ')})}, {"welcome", "pong"}},
    };
    HostSnapshot invite = startRoom();
    for (const auto& c : cases) {
        const std::size_t seen = snapshots.size();
        auto connection = InMemoryConnection::make(c.chunks);
        host->acceptForTesting(connection);
        ASSERT_TRUE(connection->waitEnded(std::chrono::seconds(10))) << c.what;
        EXPECT_EQ(kindsOf(connection->sent()), c.answers) << c.what;
        // The singer was admitted (the hello renewed the code) and is gone again.
        ASSERT_TRUE(waitUntil([&] {
            for (std::size_t i = seen; i < snapshots.size(); ++i)
                if (snapshots[i].singers.size() == 1 && snapshots[i].singers[0].name == "Eve") return true;
            return false;
        })) << c.what;
        // (The code the admission opened is withdrawn with the singer: only the next one is new
        // and comes with nobody in the room.)
        ASSERT_TRUE(waitUntil([&] { return last().singers.empty() && last().port != 0 && last().code != invite.code; }))
            << c.what;
        invite = last();
    }
}
