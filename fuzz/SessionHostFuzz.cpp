// One singer's whole control stream, fed to a real session host: the host must never crash, hang
// or leak on it, must answer only with well-formed frames of the kinds a host sends, and must have
// let the singer go (no singer left in its published state) once the stream has ended.
//
// Input: one option byte, then the bytes the singer sends, which are length-prefixed frames (a
// 4-byte big-endian length and a JSON message) as on the wire. Option bits 0-1 pick how the
// stream is cut into receives (whole, or chunks of 1, 5 or 64 bytes); bit 2 makes the host's
// music player controllable, so playback commands go on towards the owner instead of being
// refused at once.
//
// The stream arrives through an in-memory connection that the host takes as if its TLS listener
// had accepted it for the open invite; everything after that is the product's own path. One host
// serves every input: a singer is removed when its stream ends, which leaves the host as it was
// before (its invite may have been renewed, which changes nothing a singer can see). The clock is
// manual and never moves, so no timer fires: liveness, invite expiry and the rate limit's window
// stay where they are, and every run is decided by the input alone. The main thread (where the
// owner's callbacks run) is only turned once the stream has been consumed, so playback commands
// that reach it find their singer gone; the host's own answers are all checked.
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "session/HostSnapshot.h"
#include "session/Message.h"
#include "session/SessionHost.h"
#include "support/InMemoryConnection.h"
#include "support/ManualClock.h"
#include "transport/ControlFramer.h"

using namespace quaverly;
using quaverly::test::InMemoryConnection;
using quaverly::test::ManualClock;

namespace {

struct Harness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionHost> host;
    HostSnapshot last;  // main thread
    bool controllable = false;
};

Harness* harness = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_session_host: %s\n", what);
    std::abort();
}

// Lets the main thread run what was posted to it (snapshots, playback hops), then waits until the
// host thread has run everything posted before now; twice, for work that went back and forth.
void drain() {
    for (int round = 0; round < 2; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        (void)harness->host->threadID();  // a marker through the host's queue
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The invite is open once the control listener is ready and the host has published its port.
void waitForInvite() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (harness->last.port == 0) {
        if (std::chrono::steady_clock::now() > deadline) fail("the host has no open invite");
        QCoreApplication::processEvents();
        if (harness->last.port == 0) QThread::usleep(50);
    }
}

void setControllable(bool controllable) {
    if (harness->controllable == controllable) return;
    harness->controllable = controllable;
    PlaybackInfo info;
    info.available = controllable;
    if (!controllable) info.reason = "Not now";
    harness->host->updatePlayback(info);
}

bool isHostKind(const std::string& kind) {
    for (const char* k : {MessageKind::welcome, MessageKind::rejected, MessageKind::mute, MessageKind::gain,
                          MessageKind::playbackResult, MessageKind::status, MessageKind::pong})
        if (kind == k) return true;
    return false;
}

// Every byte the host sent is a whole frame holding a message a host sends.
void checkAnswers(const Bytes& sent) {
    std::size_t at = 0;
    while (at < sent.size()) {
        if (sent.size() - at < 4) fail("a partial frame header was sent");
        const std::uint32_t length = (std::uint32_t(sent[at]) << 24) | (std::uint32_t(sent[at + 1]) << 16) |
                                     (std::uint32_t(sent[at + 2]) << 8) | std::uint32_t(sent[at + 3]);
        if (length > ControlFramer::maximumLength) fail("an oversized frame was sent");
        if (sent.size() - at - 4 < length) fail("a partial frame was sent");
        auto message = Message::decode(std::span<const std::uint8_t>(sent.data() + at + 4, length));
        if (!message) fail("an unreadable message was sent");
        if (!isHostKind(message->kind)) fail("a message of a kind the host never sends was sent");
        at += 4 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_session_host";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // lives until exit, as the host's main thread needs it

    harness = new Harness;
    harness->host = SessionHost::make(harness->clock);
    harness->host->onSnapshot = [](const HostSnapshot& s) { harness->last = s; };
    harness->host->setOnVocalGain([](std::uint32_t, float) {});
    harness->host->setOnPlayback([](PlaybackAction, SessionHost::PlaybackCompletion done) { done(true, {}); });
    harness->host->start();
    waitForInvite();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    setControllable((options & 4) != 0);

    static constexpr std::size_t cuts[] = {ControlFramer::maximumLength, 1, 5, 64};
    const std::size_t cut = cuts[options & 3];
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
        const std::size_t n = std::min(cut, stream.size() - at);
        chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    }

    auto connection = InMemoryConnection::make(std::move(chunks));
    harness->host->acceptForTesting(connection);
    // Whatever the stream holds, the host ends the connection: at the end of the stream at the latest.
    if (!connection->waitEnded(std::chrono::seconds(20))) fail("the host did not end the connection");
    drain();

    checkAnswers(connection->sent());
    if (!harness->last.singers.empty()) fail("a singer outlived its connection");
    // A singer's leaving renews the invite; the next input joins once the new listener is ready.
    waitForInvite();
    return 0;
}
