// quaverly-singer: a singer from the command line. Joins a room with a join link (or host, port
// and code, or a DNS-SD service name and code), prints every status the singer's device would
// show, and with --tone unmutes and sings a sine. Leaves after --seconds, or on Ctrl-C.
//
//   quaverly-singer 'quaverly://join?host=studio.local&port=50123&code=ABCD-…' --tone 440 --seconds 10
//
// Exit status: 0 after leaving on its own, 1 when the room ended the connection, 2 for a bad
// command line.
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include "session/SessionClient.h"
#include "tools/SingerOptions.h"
#include "tools/SingerTone.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted.store(true);
}

void say(const std::string& line) {
    std::printf("quaverly-singer: %s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quaverly;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quaverly-singer"));

    const auto outcome = SingerOptions::parse(QCoreApplication::arguments());
    if (!outcome.options) {
        std::fprintf(outcome.ok ? stdout : stderr, "%s\n", outcome.message.c_str());
        return outcome.ok ? 0 : 2;
    }
    const SingerOptions options = *outcome.options;

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    auto client = SessionClient::make();
    std::unique_ptr<SingerTone> tone;
    if (options.toneHertz)
        tone = std::make_unique<SingerTone>(*options.toneHertz, [&client](std::span<const float> samples) {
            client->send(samples);
        });

    bool ready = false;
    bool leaving = false;
    bool singing = false;
    std::uint64_t packetsSent = 0;
    std::string lastLine;

    auto leave = [&] {
        if (leaving) return;
        leaving = true;
        if (tone) tone->stop();
        if (tone) say("Sent " + std::to_string(packetsSent) + " audio packets");
        client->disconnect();
    };
    auto leaveLater = [&] {
        if (options.seconds) QTimer::singleShot(int(*options.seconds * 1000.0), &app, leave);
    };

    client->onSnapshot = [&](const ClientSnapshot& snapshot) {
        std::string line = snapshot.message;
        if (snapshot.controlError) line += " (" + *snapshot.controlError + ")";
        if (line != lastLine) {
            say(line);
            lastLine = line;
        }
        packetsSent = std::max(packetsSent, snapshot.packetsSent);
        if (snapshot.isReady) {
            if (!ready) {
                ready = true;
                say("Joined in slot " + std::to_string(snapshot.slot.value_or(0)));
                if (tone) client->setMuted(false);
                else leaveLater();
            }
            if (tone && !singing && !snapshot.isMuted) {
                singing = true;
                tone->start();
                leaveLater();
            }
            return;
        }
        if (snapshot.message == SessionClient::connectingText) return;
        // Not ready and not connecting: the connection has ended.
        if (tone) tone->stop();
        QCoreApplication::exit(leaving && snapshot.message == SessionClient::disconnectedText ? 0 : 1);
    };

    QTimer signalWatch;
    QObject::connect(&signalWatch, &QTimer::timeout, &app, [&] {
        if (interrupted.exchange(false)) leave();
    });
    signalWatch.start(100);

    client->connect(options.endpoint, options.code, options.name);
    const int status = QCoreApplication::exec();
    tone.reset();
    client.reset();
    return status;
}
