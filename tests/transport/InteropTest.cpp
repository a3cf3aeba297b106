// Interoperability with an independent TLS/DTLS implementation: the openssl command-line client
// against our listener, and our connection against the openssl command-line server, both channels.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>

#include "ChannelTestSupport.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

// Runs each test once per channel, with an openssl child process as the other end: TLS 1.2 for
// control, DTLS 1.2 for audio. Both sides get the same key and identity from the channel's
// parameters, and openssl is limited to one PSK cipher suite, so a finished handshake shows that
// both agree on them. One test puts openssl in the client role, the other in the server role. Each
// then passes one line in both directions through the child's standard input and output.
class InteropTest : public ::testing::TestWithParam<Channel> {
protected:
    QObject context;
    NetworkParameters parameters = parametersFor(GetParam());

    bool isControl() const { return GetParam() == Channel::control; }
    QString protocolFlag() const { return isControl() ? QStringLiteral("-tls1_2") : QStringLiteral("-dtls1_2"); }
    QString identity() const { return QString::fromStdString(textOf(parameters.identity)); }
    QString keyHex() const { return QString::fromStdString(hexOf(parameters.presharedKey)); }

    // A port that was free a moment ago, of the channel's transport.
    quint16 freePort() const {
        // Port 0 lets the system choose. TCP and UDP have separate port spaces, so the probe must
        // use the channel's own transport. It closes on return, which frees the port for openssl,
        // and a failed bind yields 0, which the caller checks.
        if (isControl()) {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            return probe.serverPort();
        }
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        return probe.localPort();
    }

    // The child would otherwise keep running, so it is killed and then waited for, before its
    // QProcess goes out of scope.
    static void stop(QProcess& process) {
        process.kill();
        process.waitForFinished(3000);
    }
};

// gtest appends this to the test name, which allows only letters, digits and underscores, so the
// channel's raw value has to keep to those.
std::string channelName(const ::testing::TestParamInfo<Channel>& info) {
    return std::string(SecureParameters::rawValue(info.param));
}

}  // namespace

TEST_P(InteropTest, OpensslClientTalksToOurListener) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);

    QProcess client;
    // Error output joins standard output, so the messages printed on a failed assertion include
    // openssl's own diagnostics.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port),
                  protocolFlag(), QStringLiteral("-cipher"), QStringLiteral("PSK-AES128-GCM-SHA256"),
                  QStringLiteral("-psk"), keyHex(), QStringLiteral("-psk_identity"), identity(),
                  QStringLiteral("-quiet")});
    ASSERT_TRUE(client.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return !server.accepted.empty() && server.accepted[0].log->hasEnded() == false &&
                                       server.accepted[0].log->isReady(); }, 10s))
        << client.readAll().toStdString();
    auto& accepted = server.accepted[0];

    client.write("ping from openssl\n");
    Bytes received;
    if (isControl()) {
        auto sink = std::make_shared<StreamSink>();
        receiveAll(accepted.connection, sink);
        // TLS is a byte stream and may deliver the line in pieces, so this waits for its full 18
        // bytes, newline included. A DTLS datagram arrives whole, so in the other branch the first
        // one is enough.
        ASSERT_TRUE(waitUntil([&] { return sink->data.size() >= 18; }));
        received = sink->data;
    } else {
        auto sink = std::make_shared<DatagramSink>();
        receiveDatagrams(accepted.connection, sink);
        ASSERT_TRUE(waitUntil([&] { return !sink->datagrams.empty(); }));
        received = sink->datagrams[0];
    }
    EXPECT_EQ(textOf(received), "ping from openssl\n");

    accepted.connection->send(bytesOf("pong from quaverly\n"), nullptr);
    QByteArray output;
    ASSERT_TRUE(waitUntil([&] {
        // readAll empties the buffer, so the pieces are collected: the text may be split between
        // two reads.
        output += client.readAll();
        return output.contains("pong from quaverly");
    })) << output.toStdString();
    stop(client);
}

TEST_P(InteropTest, OurConnectionTalksToOpensslServer) {
    const quint16 port = freePort();
    ASSERT_NE(port, 0);
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port),
                  QStringLiteral("-nocert"), protocolFlag(), QStringLiteral("-cipher"),
                  QStringLiteral("PSK-AES128-GCM-SHA256"), QStringLiteral("-psk"), keyHex(),
                  QStringLiteral("-psk_identity"), identity()});
    ASSERT_TRUE(server.waitForStarted(5000));
    QByteArray output;
    // s_server prints ACCEPT once it is ready for a client. Connecting earlier could find nobody
    // on the port.
    ASSERT_TRUE(waitUntil([&] {
        output += server.readAll();
        return output.contains("ACCEPT");
    })) << output.toStdString();

    Peer client = connectTo(&context, port, parameters);
    // Ending also stops the wait, so a refused handshake is reported with its error right away
    // instead of after 10 s.
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() || client.log->hasEnded(); }, 10s));
    ASSERT_TRUE(client.log->isReady()) << client.log->states[0].error.toStdString() << output.toStdString();

    client.connection->send(bytesOf("ping from quaverly\n"), nullptr);
    ASSERT_TRUE(waitUntil([&] {
        output += server.readAll();
        return output.contains("ping from quaverly");
    })) << output.toStdString();

    // s_server passes its standard input on to the connected client, so this has to come after the
    // handshake.
    server.write("pong from openssl\n");
    Bytes received;
    if (isControl()) {
        auto sink = std::make_shared<StreamSink>();
        receiveAll(client.connection, sink);
        ASSERT_TRUE(waitUntil([&] { return sink->data.size() >= 18; }));
        received = sink->data;
    } else {
        auto sink = std::make_shared<DatagramSink>();
        receiveDatagrams(client.connection, sink);
        ASSERT_TRUE(waitUntil([&] { return !sink->datagrams.empty(); }));
        received = sink->datagrams[0];
    }
    EXPECT_EQ(textOf(received), "pong from openssl\n");
    cancelQuietly(client);
    stop(server);
}

// The parameter reaches the fixture through GetParam, so a new channel added here would also need
// its branch in isControl and the code that depends on it.
INSTANTIATE_TEST_SUITE_P(BothChannels, InteropTest, ::testing::Values(Channel::control, Channel::audio), channelName);
