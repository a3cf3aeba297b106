// The UDP port under the DTLS listener: every queued datagram read (across batches and wake-ups),
// each with its sender; oversized ones dropped without disturbing the rest; replies leave from the
// listening port.
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <vector>

#include "support/Wait.h"
#include "transport/DatagramPort.h"
#include "transport/HostAddressText.h"

using namespace quaverly;
using namespace quaverly::test;

namespace {

QByteArray payload(int index, int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(index * 7 + i);
    return bytes;
}

}  // namespace

TEST(DatagramPortTest, ReadsEveryQueuedDatagramWithItsSenderAndDropsOversizedOnes) {
    auto opened = DatagramPort::open(1 << 20);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DatagramPort>>(opened));
    auto port = std::move(std::get<std::unique_ptr<DatagramPort>>(opened));
    ASSERT_NE(port->port(), 0);

    struct Got {
        QByteArray bytes;
        quint16 fromPort;
        QHostAddress from;
        std::array<std::uint8_t, 16> mapped;
    };
    std::vector<Got> got;
    port->setHandler([&](std::span<const std::uint8_t> datagram, const DatagramPort::Source& source) {
        got.push_back({QByteArray(reinterpret_cast<const char*>(datagram.data()), qsizetype(datagram.size())),
                       source.port(), plainHostAddress(source.hostAddress()), source.mappedAddress()});
    });

    QUdpSocket sender;
    ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
    // All of them queued before the port's thread looks: more than one batch and more than one
    // wake-up's worth, with datagrams too long to take among them.
    constexpr int count = 3 * DatagramPort::maximumPerWakeUp / 2;
    std::vector<QByteArray> expected;
    for (int i = 0; i < count; ++i) {
        const bool oversized = i % 40 == 20;
        const int size = oversized ? int(DatagramPort::maximumDatagramSize) + 1 : 1 + (i * 37) % 1400;
        const QByteArray bytes = payload(i, size);
        ASSERT_EQ(sender.writeDatagram(bytes, QHostAddress::LocalHost, port->port()), size);
        if (!oversized) expected.push_back(bytes);
    }
    ASSERT_TRUE(waitUntil([&] { return got.size() >= expected.size(); }));
    ASSERT_EQ(got.size(), expected.size());
    const std::array<std::uint8_t, 16> loopbackMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i]) << "datagram " << i;
        EXPECT_EQ(got[i].fromPort, sender.localPort());
        EXPECT_EQ(got[i].from, QHostAddress(QHostAddress::LocalHost));
        EXPECT_EQ(got[i].mapped, loopbackMapped);
    }

    // A reply goes out from the port the peer wrote to, where its DTLS session expects it.
    ASSERT_EQ(port->writer()->writeDatagram(QByteArray("reply"), QHostAddress::LocalHost, sender.localPort()), 5);
    ASSERT_TRUE(waitUntil([&] { return sender.hasPendingDatagrams(); }));
    QHostAddress replyFrom;
    quint16 replyPort = 0;
    char reply[16];
    EXPECT_EQ(sender.readDatagram(reply, sizeof reply, &replyFrom, &replyPort), 5);
    EXPECT_EQ(replyPort, port->port());
}
