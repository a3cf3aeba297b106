#pragma once
// A scripted host for session client tests: a real TLS control listener keyed by a fresh pairing
// code, whose control pipe the test drives message by message, and a real DTLS audio listener whose
// datagrams it records. Lives on the test's main thread; wait with waitUntil().
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AudioPacket.h"
#include "core/Bytes.h"
#include "session/ClientSnapshot.h"
#include "session/ControlPipe.h"
#include "session/Message.h"
#include "session/SessionClient.h"
#include "transport/ChannelConnection.h"
#include "transport/ChannelListener.h"

namespace quaverly::test {

class ScriptedHost {
public:
    ScriptedHost();
    ~ScriptedHost();

    std::string code;
    quint16 port = 0;  // the control listener's

    // The audio listener the welcome points at (opened by the constructor).
    Bytes audioSecret;
    quint16 audioPort = 0;

    // A welcome that a client accepts; tests spoil one field at a time.
    Message welcome() const;
    void send(const Message& message);
    void send(const std::string& kind);  // a message with only its kind
    void closeControl();
    // Closes the audio channels in an orderly way (as a host that lets the singer go does first).
    void closeAudio();

    // Waits for the next message of that kind at or after index `from` of `received`.
    std::optional<Message> waitFor(const std::string& kind, std::size_t from = 0);
    std::size_t count(const std::string& kind) const;

    bool answerPings = false;          // answer every "ping" with a "pong"
    std::vector<Message> received;     // on the current control connection
    int controlConnections = 0;        // accepted so far
    bool controlClosed = false;        // the current control connection ended
    int audioConnections = 0;          // handshakes completed
    std::vector<Bytes> datagrams;      // received on the audio channel, in order

private:
    void accept(std::shared_ptr<ChannelConnection> connection);
    void acceptAudio(std::shared_ptr<ChannelConnection> connection);
    void receiveAudio(const std::shared_ptr<ChannelConnection>& connection);

    std::unique_ptr<QObject> context_;
    std::shared_ptr<ChannelListener> listener_;
    std::shared_ptr<ChannelListener> audioListener_;
    std::shared_ptr<ControlPipe> pipe_;
    std::vector<std::shared_ptr<ChannelConnection>> audio_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Records a client's publications on the main thread.
class SnapshotRecorder {
public:
    explicit SnapshotRecorder(SessionClient& client);
    std::vector<ClientSnapshot> snapshots;
    const ClientSnapshot& last() const { return snapshots.back(); }
    // Waits for a publication at or after index `from` whose message is `message`.
    bool waitForMessage(const std::string& message, std::size_t from = 0);
    bool waitFor(const std::function<bool(const ClientSnapshot&)>& condition, std::size_t from = 0);
};

// A connected client: joins the scripted host, which welcomes it, and waits until it is ready.
void joinScripted(SessionClient& client, ScriptedHost& host, SnapshotRecorder& recorder,
                  std::optional<Message> welcome = std::nullopt);

}  // namespace quaverly::test
