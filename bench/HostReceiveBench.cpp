// The host's receive path for one singer: DTLS decryption, decoding, the checks of slot, epoch and
// mute, and the audio callback, all on the host's one thread, in a real SessionHost. A scripted
// singer (real TLS control channel, real DTLS audio channel on loopback) sends packets as fast as it
// can; the benchmark prints how many the host accepted per second, and how many were sent.
//
//   host_receive [--seconds S]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "TestPeer.h"
#include "ThreadTimes.h"
#include "dispatch/SerialQueue.h"
#include "session/SessionHost.h"
#include "support/Wait.h"

using namespace quaverly;


int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    SerialQueue::main();
    double seconds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);

    std::atomic<std::uint64_t> accepted{0};
    HostSnapshot last;
    auto host = SessionHost::make();
    host->onSnapshot = [&](const HostSnapshot& s) { last = s; };
    host->setOnAudio([&](const AudioPacket&) { accepted.fetch_add(1, std::memory_order_relaxed); });
    host->start();
    if (!test::waitUntil([&] { return last.port != 0; })) {
        std::fprintf(stderr, "host_receive: the room did not open: %s\n", last.message.c_str());
        return 1;
    }

    QObject context;
    test::TestPeer singer(last.port, last.code, &context);
    singer.hello("Bench");
    const auto welcome = singer.waitFor(MessageKind::welcome);
    if (!welcome) {
        std::fprintf(stderr, "host_receive: no welcome\n");
        return 1;
    }
    auto audio = singer.openAudio(*welcome);
    if (!test::waitUntil([&] { return audio->ready || audio->ended; }) || !audio->ready) {
        std::fprintf(stderr, "host_receive: no audio channel\n");
        return 1;
    }
    audio->send(Bytes{});
    Message unmute;
    unmute.kind = MessageKind::mute;
    unmute.muted = false;
    unmute.revision = 1;
    const std::size_t seen = singer.received.size();
    singer.send(unmute);
    const auto answer = singer.waitFor(MessageKind::mute, seen);
    if (!answer || !answer->epoch) {
        std::fprintf(stderr, "host_receive: not unmuted\n");
        return 1;
    }

    AudioPacket packet = test::makePacket(*answer->epoch, *welcome->slot, 0, 1000);
    Bytes datagram(AudioPacket::headerSize + 2 * packet.samples.size());
    QElapsedTimer clock;
    clock.start();
    const std::uint64_t acceptedBefore = accepted.load();
    const double hostBefore = bench::threadSeconds({"quaverly.host"});
    std::uint64_t sent = 0;
    while (clock.elapsed() < seconds * 1000) {
        for (int i = 0; i < 64; ++i) {
            packet.sequence = std::uint32_t(sent);
            packet.firstSampleIndex = sent * 240;
            const auto length = packet.encode(datagram);
            if (!length) return 1;
            audio->send(Bytes(datagram.begin(), datagram.begin() + std::ptrdiff_t(*length)));
            ++sent;
        }
        QCoreApplication::processEvents();
    }
    const double elapsed = double(clock.elapsed()) / 1000.0;
    test::waitUntil([] { return false; }, std::chrono::milliseconds(300));  // the last ones land
    const std::uint64_t got = accepted.load() - acceptedBefore;
    const double hostSeconds = bench::threadSeconds({"quaverly.host"}) - hostBefore;
    const double perPacket = got ? hostSeconds / double(got) : 0;
    std::printf("host_receive: %.0f packets/s accepted (%.0f/s sent, %.1f %% accepted) over %.1f s; the host thread "
                "spent %.2f us a packet: about %.0f packets/s on a whole core\n",
                double(got) / elapsed, double(sent) / elapsed, 100.0 * double(got) / double(sent), elapsed,
                perPacket * 1e6, perPacket > 0 ? 1.0 / perPacket : 0.0);
    audio.reset();
    singer.close();
    host->stop();
    test::waitUntil([&] { return last.message == "Session ended"; });
    host.reset();
    return 0;
}
