/*
 * Plays a singer's side against a host on the loopback address. The control connection's
 * parameters come from the pairing code and the audio connection's from the secret in the host's
 * welcome, so a test says hello, waits for the welcome and then opens audio. Callbacks fill plain
 * flags and the list of received messages, which the waits poll; with no lock, both must run on
 * one thread.
 */
#include "TestPeer.h"

#include "support/Wait.h"

namespace quaverly::test {

namespace {
NetworkParameters parametersFor(const Bytes& secret, SecureParameters::Channel channel) {
    return SecureParameters::make(secret, channel).value();
}
}  // namespace

TestAudio::TestAudio(quint16 port, const Bytes& secret, QObject* context)
    : connection_(ChannelConnection::make(QStringLiteral("127.0.0.1"), port,
                                          parametersFor(secret, SecureParameters::Channel::audio))) {
    connection_->setStateHandler([this](const ConnectionState& state) {
        if (state.kind == ConnectionState::Kind::ready) ready = true;
        else ended = true;
    });
    connection_->start(context);
}

TestAudio::~TestAudio() {
    // The handler holds a bare this, so it is removed before the cancel, which could otherwise
    // report into a dying object.
    connection_->setStateHandler(nullptr);
    connection_->cancel();
}

void TestAudio::send(const Bytes& datagram) {
    connection_->send(datagram, [this](std::optional<QString> error) {
        // Counts sends that completed without error, so it may lag behind the calls.
        if (!error) ++sent;
    });
}

void TestAudio::cancel() {
    connection_->setStateHandler(nullptr);
    connection_->cancel();
    // Set by hand, since the handler that would do it is gone.
    ended = true;
}

TestPeer::TestPeer(quint16 port, const std::string& code, QObject* context) : context_(context) {
    auto secret = PairingCode::parse(code).value();
    connection_ = ChannelConnection::make(QStringLiteral("127.0.0.1"), port,
                                          parametersFor(secret, SecureParameters::Channel::control));
    connection_->setStateHandler([this](const ConnectionState& state) {
        if (state.kind == ConnectionState::Kind::ready) {
            ready = true;
            receiveNext();
        } else {
            ended = true;
        }
    });
    connection_->start(context_);
}

TestPeer::~TestPeer() {
    connection_->setStateHandler(nullptr);
    connection_->cancel();
}

void TestPeer::receiveNext() {
    connection_->receive(1, 8192, [this](Bytes data, bool isComplete, std::optional<QString> error) {
        if (!data.empty()) {
            // A receive may hold part of a frame or several: a 100-byte frame arriving as 60 and
            // 40 bytes yields its message on the second.
            auto payloads = framer_.append(data);
            if (payloads)
                for (const auto& p : *payloads)
                    if (auto m = Message::decode(p)) received.push_back(*m);
        }
        // Checked after the data, so that bytes arriving together with the end still count.
        if (isComplete || error) {
            ended = true;
            return;
        }
        receiveNext();
    });
}

void TestPeer::send(const Message& message) { sendRaw(ControlFramer::encode(message.encoded().value()).value()); }

void TestPeer::sendRaw(const Bytes& bytes) {
    connection_->send(bytes, [](std::optional<QString>) {});
}

void TestPeer::hello(std::optional<std::string> name) {
    Message m;
    m.kind = MessageKind::hello;
    m.name = std::move(name);
    send(m);
}

void TestPeer::close() {
    connection_->setStateHandler(nullptr);
    connection_->cancel();
    ended = true;
}

std::size_t TestPeer::count(const std::string& kind) const {
    return static_cast<std::size_t>(
        std::count_if(received.begin(), received.end(), [&](const Message& m) { return m.kind == kind; }));
}

// Messages already received match at once: with a single pong at index 0, from 0 returns it and
// from 1 waits for another. A wait that runs out gives nullopt.
std::optional<Message> TestPeer::waitFor(const std::string& kind, std::size_t from) {
    std::optional<Message> found;
    waitUntil([&] {
        for (std::size_t i = from; i < received.size(); ++i)
            if (received[i].kind == kind) {
                found = received[i];
                return true;
            }
        return false;
    });
    return found;
}

bool TestPeer::waitClosed() {
    return waitUntil([this] { return ended; });
}

bool TestPeer::waitReady() {
    // An end before ready stops the wait early and gives false.
    return waitUntil([this] { return ready || ended; }) && ready;
}

std::unique_ptr<TestAudio> TestPeer::openAudio(const Message& welcome, quint16 portOverride) {
    return std::make_unique<TestAudio>(portOverride ? portOverride : *welcome.port, *welcome.secret, context_);
}

AudioPacket makePacket(std::uint64_t epoch, std::uint32_t slot, std::uint32_t sequence, std::int16_t value) {
    AudioPacket p;
    p.epoch = epoch;
    p.slot = slot;
    p.sequence = sequence;
    // Widened before multiplying: sequence 20,000,000 starts at sample 4,800,000,000, which does
    // not fit in 32 bits.
    p.firstSampleIndex = std::uint64_t(sequence) * 240;
    p.samples.assign(240, value);
    return p;
}

}  // namespace quaverly::test
