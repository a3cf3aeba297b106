#pragma once
// A scripted singer device for host tests: a real TLS control connection on which the test sends
// any message (valid or not, or raw bytes) and reads every answer, and real DTLS audio connections.
// Lives on the test's main thread.
#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AudioPacket.h"
#include "core/PairingCode.h"
#include "session/Message.h"
#include "transport/ChannelConnection.h"
#include "transport/ControlFramer.h"
#include "transport/SecureParameters.h"

namespace quaverly::test {

class TestAudio {
public:
    TestAudio(quint16 port, const Bytes& secret, QObject* context);
    ~TestAudio();
    void send(const Bytes& datagram);
    void send(const AudioPacket& packet) { send(packet.encoded().value()); }
    void cancel();
    bool ready = false;
    bool ended = false;
    std::size_t sent = 0;

private:
    std::shared_ptr<ChannelConnection> connection_;
};

class TestPeer {
public:
    TestPeer(quint16 port, const std::string& code, QObject* context);
    ~TestPeer();

    void send(const Message& message);
    void sendRaw(const Bytes& bytes);
    void hello(std::optional<std::string> name = std::string("Tester"));
    void close();

    // Waits for the next message of that kind received after `from` (an index into received).
    std::optional<Message> waitFor(const std::string& kind, std::size_t from = 0);
    std::size_t count(const std::string& kind) const;
    bool waitClosed();
    bool waitReady();

    std::unique_ptr<TestAudio> openAudio(const Message& welcome, quint16 portOverride = 0);

    std::vector<Message> received;
    bool ready = false;
    bool ended = false;  // failed, cancelled or the host closed the stream

private:
    void receiveNext();
    QObject* context_;
    std::shared_ptr<ChannelConnection> connection_;
    ControlFramer framer_;
};

AudioPacket makePacket(std::uint64_t epoch, std::uint32_t slot, std::uint32_t sequence, std::int16_t value = 1000);

}  // namespace quaverly::test
