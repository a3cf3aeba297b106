// Floods against a real session host while two singers stream into it over real loopback TLS-PSK
// control and DTLS-PSK audio. The host and its singers (our own SessionClients, sending numbered
// packets every 5 ms) live in this process; the hostile peer is a process of its own (Flooder.h),
// so that the descriptors, threads and memory measured here are the host's and the singers'.
//
// What must hold:
// - no voice packet is lost: for every singer, the host hands its owner exactly as many packets as
//   the singer's client put on the wire, each sequence number once and in order (the gaps between
//   them are packets the client itself skipped, and they are counted apart);
// - the room behaves as promised during the floods: while two singers are in there is no control
//   listener, so a third device is refused; when a singer leaves a new invite opens, and once the
//   flooder stops opening connections a device joins there within the handshake deadline that
//   frees the host's four places, with the DTLS floods and the garbage connections still going;
//   after the floods, a device joins at its first attempt;
// - descriptors, threads and memory stay bounded however many hellos, connections and forged
//   records arrive.
// On a failure the figures printed say where to look: the kernel's drops at each of the host's
// audio sockets and when they happened, the longest wait of work posted to the host thread, and
// how busy that thread was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "faults/Flooder.h"
#include "faults/FlooderProcess.h"
#include "faults/ProcessFigures.h"
#include "session/SessionClient.h"
#include "session/SessionHost.h"
#include "session/TestPeer.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The flood's datagram rates are scaled to the receive buffer the system grants the host's audio
// sockets: the host asks for 1 MiB, which the kernel caps at net.core.rmem_max (208 KiB on a stock
// system). What a flood can make the host lose is what arrives while its thread is kept from
// reading for longer than the buffer lasts; with the buffer and the rate in proportion, that time
// (about a third of a second: some 2000 datagrams of the flood fit in 2 MiB) is the same on
// every machine.
double bufferScale() {
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    double bytes = 0;
    limit >> bytes;
    return bytes > 0 ? std::min(1.0, bytes / double(1 << 20)) : 1.0;
}

// Per audio port and second, at full scale: 2500 ClientHellos from 64 source ports, 200 hellos
// that complete the cookie exchange and walk away, 2500 noise datagrams, 1000 datagrams forged
// from the singer's own address and port (30 hostile datagrams for every voice packet); at the
// control port 128 half-open and 16 slow connections held, and 200 garbage connections a second.
QStringList floodRates(double scale) {
    auto rate = [scale](double perSecond) { return QString::number(std::max(1.0, perSecond * scale), 'f', 0); };
    return {"--hellos", rate(2500), "--cookies", "200",        "--noise", rate(2500), "--spoofed", rate(1000),
            "--half-open", "128",   "--slow",    "16",         "--garbage", "200"};
}

// The host's own thread priority, as the host model sets it for the voice's sake.
constexpr int hostThreadNiceLevel = -11;

// Every packet the host hands its owner, per epoch (one epoch per singer here: each unmutes once).
class DeliveryLedger {
public:
    struct Stream {
        std::uint32_t slot = 0;
        std::uint64_t delivered = 0;
        std::uint32_t next = 0;          // the sequence number expected next
        std::uint64_t skipped = 0;       // sequence numbers jumped over (never sent, or lost)
        std::uint64_t outOfOrder = 0;    // repeated or older sequence numbers
    };

    void record(const AudioPacket& packet) {
        std::lock_guard lock(lock_);
        Stream& s = streams_[packet.epoch];
        s.slot = packet.slot;
        if (s.delivered > 0 && packet.sequence < s.next) {
            ++s.outOfOrder;
        } else {
            s.skipped += packet.sequence - s.next;
            s.next = packet.sequence + 1;
        }
        ++s.delivered;
    }
    Stream stream(std::uint64_t epoch) const {
        std::lock_guard lock(lock_);
        const auto found = streams_.find(epoch);
        return found == streams_.end() ? Stream{} : found->second;
    }

private:
    mutable std::mutex lock_;
    std::map<std::uint64_t, Stream> streams_;
};

struct Singer {
    std::shared_ptr<SessionClient> client = SessionClient::make();
    std::vector<ClientSnapshot> snapshots;  // main thread
    std::uint16_t hostAudioPort = 0;
    std::uint16_t audioPort = 0;  // the client's own UDP port
    std::uint64_t epoch = 0;

    Singer() {
        client->onSnapshot = [this](const ClientSnapshot& s) { snapshots.push_back(s); };
    }
    ~Singer() { client.reset(); }
    bool waitFor(const std::function<bool(const ClientSnapshot&)>& condition, std::size_t from,
                 std::chrono::milliseconds timeout = 15s) {
        return waitUntil(
            [&] {
                for (std::size_t i = from; i < snapshots.size(); ++i)
                    if (condition(snapshots[i])) return true;
                return false;
            },
            timeout);
    }
    const ClientSnapshot& last() const { return snapshots.back(); }
};

// Hands the client 5 ms of a tone every 5 ms, as a capture thread would. After a stall it carries
// on from the present rather than catching up in a burst.
class VoiceFeeder {
public:
    explicit VoiceFeeder(std::shared_ptr<SessionClient> client) : client_(std::move(client)) {
        thread_ = std::thread([this] { run(); });
    }
    ~VoiceFeeder() { stop(); }
    void stop() {
        if (!stopping_.exchange(true)) thread_.join();
    }
    std::uint64_t chunks() const { return chunks_; }
    std::uint64_t stalls() const { return stalls_; }

private:
    void run() {
        std::vector<float> chunk(240);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.25f * float(std::sin(2 * M_PI * 400 * double(i) / 48000));
        auto next = Steady::now();
        while (!stopping_) {
            client_->send(chunk);
            ++chunks_;
            next += 5ms;
            const auto now = Steady::now();
            if (now > next + 20ms) {
                next = now;
                ++stalls_;
            }
            std::this_thread::sleep_until(next);
        }
    }

    std::shared_ptr<SessionClient> client_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> chunks_{0}, stalls_{0};
    std::thread thread_;
};

// How long work posted to the host thread waits before it runs: every 10 ms a probe is posted and
// the longest wait is kept, with when it happened. A long wait there is what overflows a socket.
class HostThreadProbe {
public:
    HostThreadProbe(QThread* thread, Steady::time_point origin) : origin_(origin) {
        context_ = new QObject();
        context_->moveToThread(thread);
        thread_ = std::thread([this] { run(); });
    }
    ~HostThreadProbe() {
        stopping_ = true;
        thread_.join();
        QMetaObject::invokeMethod(context_, &QObject::deleteLater, Qt::QueuedConnection);
    }
    // The longest wait so far (ms) and when it began (s after the origin).
    std::pair<double, double> longest() const {
        std::lock_guard lock(lock_);
        return {longestMs_, longestAt_};
    }

private:
    void run() {
        while (!stopping_) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            const auto posted = Steady::now();
            QMetaObject::invokeMethod(context_, [done] { *done = true; }, Qt::QueuedConnection);
            while (!*done && !stopping_) std::this_thread::sleep_for(1ms);
            const double waited = std::chrono::duration<double, std::milli>(Steady::now() - posted).count();
            {
                std::lock_guard lock(lock_);
                if (waited > longestMs_) {
                    longestMs_ = waited;
                    longestAt_ = std::chrono::duration<double>(posted - origin_).count();
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    Steady::time_point origin_;
    QObject* context_;
    mutable std::mutex lock_;
    double longestMs_ = 0, longestAt_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class AbuseFlood : public ::testing::Test {
protected:
    void SetUp() override {
        host = SessionHost::make();
        host->onSnapshot = [this](const HostSnapshot& s) { hostSnapshots.push_back(s); };
        std::weak_ptr<DeliveryLedger> weakLedger = ledger;
        host->setOnAudio([weakLedger](const AudioPacket& packet) {
            if (auto l = weakLedger.lock()) l->record(packet);
        });
        host->start();
        hostThread = host->threadID();
        priorityRaised = setpriority(PRIO_PROCESS, id_t(hostThread), hostThreadNiceLevel) == 0;
    }

    void TearDown() override {
        if (host) {
            host->stop();
            waitUntil([&] { return !hostSnapshots.empty() && hostSnapshots.back().message == "Session ended"; });
            host.reset();
        }
    }

    HostSnapshot waitForInvite(const std::string& previousCode = {}) {
        EXPECT_TRUE(waitUntil(
            [&] {
                return !hostSnapshots.empty() && hostSnapshots.back().port != 0 &&
                       hostSnapshots.back().code != previousCode;
            },
            15s))
            << "no new invite";
        return hostSnapshots.empty() ? HostSnapshot{} : hostSnapshots.back();
    }

    // One attempt to join with an invite: true once ready, false when the client gives up.
    bool join(Singer& singer, const HostSnapshot& invite, const std::string& name) {
        const auto socketsBefore = ownUdpSockets();
        const std::size_t from = singer.snapshots.size();
        singer.client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", invite.port), invite.code, name);
        EXPECT_TRUE(singer.waitFor(
            [](const ClientSnapshot& s) { return s.isReady || s.message != SessionClient::connectingText; }, from, 20s));
        if (singer.snapshots.size() <= from || !singer.last().isReady) return false;
        // The new UDP sockets: the host's audio listener for this singer is bound to :: (both
        // families), the client's own socket to 0.0.0.0.
        for (const auto& [inode, socket] : ownUdpSockets()) {
            if (socketsBefore.count(inode)) continue;
            (socket.ipv6 ? singer.hostAudioPort : singer.audioPort) = socket.port;
        }
        return true;
    }

    void goLive(Singer& singer) {
        const std::size_t from = singer.snapshots.size();
        singer.client->setMuted(false);
        ASSERT_TRUE(singer.waitFor([](const ClientSnapshot& s) { return s.message == SessionClient::liveText; }, from));
        singer.epoch = singer.last().epoch.value_or(0);
    }

    // Processes events until `until`, sampling the process's figures for their peaks.
    void runUntil(Steady::time_point until) {
        auto nextSample = Steady::now();
        waitUntil(
            [&] {
                const auto now = Steady::now();
                if (now >= nextSample) {
                    const ProcessFigures f = processFigures(getpid());
                    peak.residentKiB = std::max(peak.residentKiB, f.residentKiB);
                    peak.descriptors = std::max(peak.descriptors, f.descriptors);
                    peak.threads = std::max(peak.threads, f.threads);
                    samples.push_back(f);
                    for (const auto& [inode, socket] : ownUdpSockets()) {
                        if (!socket.ipv6 || socket.drops == 0) continue;
                        std::uint64_t& seen = dropsSeen[socket.port];
                        if (socket.drops > seen)
                            dropEvents.push_back("port " + std::to_string(socket.port) + ": " +
                                                 std::to_string(socket.drops - seen) + " dropped by " +
                                                 std::to_string(std::chrono::duration<double>(now - floodStart).count()) + " s");
                        seen = socket.drops;
                    }
                    nextSample = now + 250ms;
                }
                return now >= until;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()) + 1s);
    }

    // Stops a singer's voice, lets the host take in what is still on its way (nothing more arrives
    // for a second), then leaves; returns the packets the client put on the wire.
    std::uint64_t finish(Singer& singer, VoiceFeeder& feeder) {
        feeder.stop();
        std::uint64_t seen = ~std::uint64_t(0);
        auto quietSince = Steady::now();
        waitUntil(
            [&] {
                const std::uint64_t now = ledger->stream(singer.epoch).delivered;
                if (now != seen) {
                    seen = now;
                    quietSince = Steady::now();
                }
                return Steady::now() - quietSince >= 1s;
            },
            30s);
        const std::size_t from = singer.snapshots.size();
        singer.client->disconnect();
        EXPECT_TRUE(singer.waitFor(
            [](const ClientSnapshot& s) { return s.message == SessionClient::disconnectedText; }, from));
        return singer.last().packetsSent;
    }

    void expectEveryPacketDelivered(const char* name, const Singer& singer, std::uint64_t sent,
                                    const VoiceFeeder& feeder) {
        const DeliveryLedger::Stream s = ledger->stream(singer.epoch);
        for (const auto& snapshot : singer.snapshots)
            if (snapshot.failure || (!snapshot.isReady && snapshot.message != SessionClient::connectingText))
                std::cout << "  " << name << " published: " << snapshot.message << "\n";
        std::cout << "  " << name << " (slot " << s.slot << "): " << feeder.chunks() << " chunks handed over, "
                  << sent << " packets sent, " << s.delivered << " delivered, " << s.skipped
                  << " sequence numbers the client skipped, " << feeder.stalls() << " feeder stalls\n";
        EXPECT_GT(sent, 0u) << name;
        EXPECT_EQ(s.delivered, sent) << name << ": voice packets lost or invented on loopback";
        EXPECT_EQ(s.outOfOrder, 0u) << name << ": a sequence number repeated or out of order";
        EXPECT_EQ(s.delivered + s.skipped, std::uint64_t(s.next)) << name;
    }

    std::uint64_t socketDrops(std::uint16_t port) {
        for (const auto& [inode, socket] : ownUdpSockets())
            if (socket.ipv6 && socket.port == port) return socket.drops;
        return 0;
    }

    std::shared_ptr<SessionHost> host;
    std::vector<HostSnapshot> hostSnapshots;
    std::shared_ptr<DeliveryLedger> ledger = std::make_shared<DeliveryLedger>();
    long hostThread = 0;
    bool priorityRaised = false;
    ProcessFigures peak;
    std::vector<ProcessFigures> samples;  // every 250 ms while runUntil runs
    std::map<std::uint16_t, std::uint64_t> dropsSeen;  // per host audio port, as last sampled
    std::vector<std::string> dropEvents;               // when the kernel dropped datagrams at them
    Steady::time_point floodStart = Steady::now();
};

TEST_F(AbuseFlood, TwoSingersLoseNoVoiceAndTheRoomStaysUsableWhileBothPortsAreFlooded) {
    const double scale = bufferScale();
    QStringList rates = floodRates(scale);
    // Other rates for a run by hand, e.g. QUAVERLY_ABUSE_RATES="--hellos 0 --noise 8000".
    if (qEnvironmentVariableIsSet("QUAVERLY_ABUSE_RATES"))
        rates = qEnvironmentVariable("QUAVERLY_ABUSE_RATES").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    FlooderProcess flooder(rates);
    ASSERT_TRUE(flooder.isRunning());

    // Two singers in, live and streaming.
    Singer ada, bea;
    const HostSnapshot first = waitForInvite();
    ASSERT_TRUE(join(ada, first, "Ada"));
    const HostSnapshot second = waitForInvite(first.code);
    ASSERT_TRUE(join(bea, second, "Bea"));
    ASSERT_TRUE(waitUntil([&] { return hostSnapshots.back().singers.size() == 2 && hostSnapshots.back().port == 0; }));
    goLive(ada);
    goLive(bea);
    ASSERT_NE(ada.hostAudioPort, 0);
    ASSERT_NE(bea.hostAudioPort, 0);
    ASSERT_NE(ada.audioPort, 0);
    ASSERT_NE(bea.audioPort, 0);
    VoiceFeeder adaVoice(ada.client), beaVoice(bea.client);
    runUntil(Steady::now() + 2s);
    const ProcessFigures calm = processFigures(getpid());

    // 0 s: both audio ports flooded; the control flood aims at the last invite's port, where
    // nothing listens while the room is full.
    const auto start = Steady::now();
    const double hostCpuAtStart = threadCpuSeconds(hostThread);
    samples.clear();
    HostThreadProbe probe(host->thread(), start);
    floodStart = start;
    flooder.floodAudio(ada.hostAudioPort, ada.audioPort);
    flooder.floodAudio(bea.hostAudioPort, bea.audioPort);
    flooder.floodControl(second.port);
    runUntil(start + 4s);
    const ProcessFigures warm = processFigures(getpid());

    // A third device with the code that was current before the room filled: nothing listens.
    {
        Singer third;
        EXPECT_FALSE(join(third, second, "Cy"));
        EXPECT_EQ(third.last().failure, ClientFailure::connectionRefused) << third.last().message;
    }
    runUntil(start + 10s);

    // 10 s: Bea leaves, every packet of hers counted; a new invite opens and the control flood
    // turns to it: half-open, slow and garbage connections.
    flooder.stopAudio(bea.hostAudioPort);
    const std::uint64_t beaDrops = socketDrops(bea.hostAudioPort);
    const std::uint64_t beaSent = finish(bea, beaVoice);
    const HostSnapshot third = waitForInvite(second.code);
    flooder.floodControl(third.port);
    runUntil(start + 22s);

    // 22 s: the flooder opens no more half-open or slow connections (those it holds stay open);
    // the garbage and every DTLS flood go on. Within the handshake deadline the host's four
    // places free up and a device gets in.
    flooder.walkAwayFromControl();
    Singer cy;
    int attempts = 0;
    const auto walkedAway = Steady::now();
    bool joined = false;
    while (!joined && Steady::now() - walkedAway < 30s) {
        ++attempts;
        joined = join(cy, third, "Cy");
        if (!joined) runUntil(Steady::now() + 200ms);
    }
    const double joinSeconds = std::chrono::duration<double>(Steady::now() - walkedAway).count();
    ASSERT_TRUE(joined) << "no join within 30 s of the half-open flood stopping; last: " << cy.last().message;
    goLive(cy);
    flooder.floodAudio(cy.hostAudioPort, cy.audioPort);
    VoiceFeeder cyVoice(cy.client);
    runUntil(std::max(start + 30s, Steady::now() + 5s));

    const ProcessFigures flooded = processFigures(getpid());
    const std::uint64_t adaDrops = socketDrops(ada.hostAudioPort);
    const std::uint64_t cyDrops = socketDrops(cy.hostAudioPort);
    const auto floodEnd = Steady::now();
    const double hostCpu = threadCpuSeconds(hostThread) - hostCpuAtStart;
    const auto [longestWaitMs, longestWaitAt] = probe.longest();
    const auto totals = flooder.quit();
    ASSERT_FALSE(totals.empty()) << "the flooder reported nothing";

    const std::uint64_t adaSent = finish(ada, adaVoice);
    const std::uint64_t cySent = finish(cy, cyVoice);

    // After the floods: the room is empty and open again, and a device joins at its first attempt.
    ASSERT_TRUE(waitUntil([&] { return hostSnapshots.back().singers.empty() && hostSnapshots.back().port != 0; }, 15s));
    const HostSnapshot after = hostSnapshots.back();
    {
        Singer dee;
        EXPECT_TRUE(join(dee, after, "Dee")) << dee.last().message;
    }
    runUntil(Steady::now() + 3s);  // connections that closed gracefully are gone within 2 s
    const ProcessFigures settled = processFigures(getpid());

    const double dtlsSeconds = totals.at("dtls-ms") / 1000;
    const double controlSeconds = totals.at("control-ms") / 1000;
    std::cout << "Abuse flood over " << std::chrono::duration<double>(floodEnd - start).count()
              << " s at " << scale << " of the full datagram rates (host thread at nice " << (priorityRaised ? hostThreadNiceLevel : 0) << ", busy "
              << 100 * hostCpu / std::chrono::duration<double>(floodEnd - start).count() << " % of it):\n"
              << "  DTLS ports, " << dtlsSeconds << " s: " << totals.at("hellos") / dtlsSeconds << " ClientHellos/s, "
              << totals.at("noise") / dtlsSeconds << " noise datagrams/s, " << totals.at("spoofed") / dtlsSeconds
              << " forged from the singers' ports/s (raw socket " << (totals.at("spoof-available") ? "yes" : "no")
              << "), " << totals.at("cookie-attempts") / dtlsSeconds << " cookie handshakes/s ("
              << totals.at("cookie-answered") << " answered)\n"
              << "  control port, " << controlSeconds << " s: " << totals.at("half-open-connects")
              << " half-open connections (" << totals.at("half-open-closed-by-host") << " closed by the host), "
              << totals.at("slow-connects") << " slow ones (" << totals.at("slow-bytes") << " bytes trickled, "
              << totals.at("slow-closed-by-host") << " closed by the host), " << totals.at("garbage-connections")
              << " garbage connections (" << totals.at("garbage-bytes") << " bytes), " << totals.at("refused")
              << " refused, at most " << totals.at("maximum-control-sockets") << " held at once\n"
              << "  kernel drops at the host's audio sockets: Ada " << adaDrops << ", Bea " << beaDrops << ", Cy "
              << cyDrops << "\n"
              << "  longest wait of work posted to the host thread: " << longestWaitMs << " ms, at "
              << longestWaitAt << " s\n"
              << "  join after the half-open flood stopped: " << attempts << " attempt(s), " << joinSeconds << " s\n"
              << "  calm: " << calm.text() << "\n  after 4 s of flood: " << warm.text()
              << "\n  at the end of the flood: " << flooded.text() << "\n  peak during the flood: " << peak.text()
              << "\n  settled afterwards: " << settled.text() << "\n  RSS every 2 s of the flood (KiB):";
    for (std::size_t i = 0; i < samples.size(); i += 8) std::cout << " " << samples[i].residentKiB;
    std::cout << "\n";
    for (const auto& event : dropEvents) std::cout << "  kernel drops at " << event << "\n";

    expectEveryPacketDelivered("Ada", ada, adaSent, adaVoice);
    expectEveryPacketDelivered("Bea", bea, beaSent, beaVoice);
    expectEveryPacketDelivered("Cy", cy, cySent, cyVoice);

    EXPECT_GT(totals.at("hellos"), 10000 * scale);
    EXPECT_GT(totals.at("cookie-attempts"), 1000);
    // Once a singer's channel is up, nobody else gets so much as a cookie on its port.
    EXPECT_EQ(totals.at("cookie-answered"), 0);
    EXPECT_GT(totals.at("half-open-connects"), 128);
    EXPECT_GT(totals.at("garbage-connections"), 500);

    // Descriptors: the room holds at most four control connections besides its singers', and
    // every audio connection shares its listener's socket; the test adds Cy (two sockets on each
    // side) and a refused device. A leak of one descriptor per hostile connection would be
    // thousands.
    EXPECT_LE(peak.descriptors, calm.descriptors + 16) << "calm " << calm.text() << ", peak " << peak.text();
    EXPECT_LE(settled.descriptors, calm.descriptors + 4) << settled.text();
    // Threads: none per connection; the test itself adds its probe of the host thread and the
    // clients Cy and the refused device, each with a thread of its own.
    EXPECT_LE(peak.threads, calm.threads + 3) << "calm " << calm.text() << ", peak " << peak.text();
    // Memory: what the flood costs once its working set is there does not grow with the number of
    // hellos and connections (26 s more of it would add tens of megabytes at 100 bytes each).
    EXPECT_LE(flooded.residentKiB, warm.residentKiB + 8 * 1024) << "warm " << warm.text() << ", end " << flooded.text();
}

}  // namespace
}  // namespace quaverly::test

namespace quaverly::test {
namespace {

// A ClientHello that a listener still accepting hands to its cookie verifier, cut short at every
// length: the verifier's complaint must not stay behind on the host thread, where the next TLS
// read of a singer's control channel would take it for its own failure and drop the singer.
TEST_F(AbuseFlood, MalformedClientHellosAtAnAcceptingAudioPortLeaveTheControlChannelsAlone) {
    const HostSnapshot invite = waitForInvite();
    TestPeer singer(invite.port, invite.code, QCoreApplication::instance());
    ASSERT_TRUE(singer.waitReady());
    singer.hello("Ada");
    const auto welcome = singer.waitFor(MessageKind::welcome);
    ASSERT_TRUE(welcome && welcome->port);  // its audio listener accepts: no channel is open yet

    const std::vector<std::uint8_t> hello = dtlsClientHello();
    ASSERT_GT(hello.size(), 60u);
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(*welcome->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t length = 14; length < hello.size(); length += 3) {
        sendto(stranger, hello.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const std::size_t from = singer.received.size();
        Message ping;
        ping.kind = MessageKind::ping;
        singer.send(ping);
        ASSERT_TRUE(singer.waitFor(MessageKind::pong, from)) << "after a hello cut at " << length << " bytes";
        ASSERT_FALSE(singer.ended);
    }
    close(stranger);
}

}  // namespace
}  // namespace quaverly::test
