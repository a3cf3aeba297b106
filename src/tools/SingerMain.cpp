// quaverly-singer: a singer from the command line. Joins a room with a join link, with host, port
// and code, or by finding it on the local network (DNS-SD), and sings into it from a microphone,
// a sound file or a tone. In a terminal it shows the singer's status on a few lines redrawn in
// place and takes keys; otherwise it prints status lines, or JSON lines with --json.
//
//   quaverly-singer 'quaverly://join?host=studio.local&port=50123&code=ABCD-…' --unmute
//   quaverly-singer --code ABCD-… --file song.flac --unmute --seconds 30 --json
//   quaverly-singer --list-rooms
//
// Exit status: 0 after leaving on its own (q, Ctrl-C, --seconds, the end of a file), 1 when the
// room ended the connection or could not be found or the voice could not be opened, 2 for a bad
// command line.
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "audio/InputSources.h"
#include "tools/Singer.h"
#include "tools/SingerDisplay.h"
#include "tools/SingerKeys.h"
#include "tools/SingerOptions.h"
#include "tools/SingerRooms.h"
#include "tools/SingerStatusJson.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted.store(true);
}

int listInputs() {
    auto listing = quaverly::listInputSources();
    if (!listing) {
        std::fprintf(stderr, "quaverly-singer: no sound server answers.\n");
        return 1;
    }
    for (const auto& source : listing->sources) {
        const bool isDefault = listing->defaultSource == source.name;
        std::printf("%s%s\t%s%s\n", isDefault ? "* " : "  ", source.name.c_str(), source.description.c_str(),
                    source.isMonitor ? " (monitor of an output)" : "");
    }
    return 0;
}

int listRooms() {
    auto rooms = quaverly::SingerRooms::list();
    if (!rooms) {
        std::fprintf(stderr, "quaverly-singer: %s\n", std::string(quaverly::clientFailureText(rooms.error())).c_str());
        return 1;
    }
    for (const auto& room : *rooms) std::printf("%s\n", quaverly::SingerRooms::describe(room).c_str());
    return 0;
}

// A failure before there is any connection: said like a teardown, with its cause.
int cannotJoin(quaverly::SingerDisplay& display, bool json, const std::string& problem,
               std::optional<quaverly::ClientFailure> failure) {
    if (json) {
        quaverly::SingerStatus status;
        status.snapshot.message = problem;
        status.snapshot.failure = failure;
        std::printf("%s\n", quaverly::singerStatusToJson(status).dump().c_str());
        std::fflush(stdout);
        return 1;
    }
    display.say(problem);
    if (failure) display.say("Cause: " + std::string(quaverly::clientFailureText(*failure)));
    return 1;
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
    const SingerOptions& options = *outcome.options;
    if (options.action == SingerOptions::Action::listInputs) return listInputs();
    if (options.action == SingerOptions::Action::listRooms) return listRooms();

    const auto kind = options.json                ? SingerDisplay::Kind::json
                      : ::isatty(STDOUT_FILENO) == 1 ? SingerDisplay::Kind::terminal
                                                     : SingerDisplay::Kind::lines;
    const auto display = SingerDisplay::make(kind);

    SessionClientEndpoint endpoint;
    if (options.endpoint) {
        endpoint = SingerRooms::resolved(*options.endpoint);
    } else {
        auto rooms = SingerRooms::list();
        if (!rooms) return cannotJoin(*display, options.json, "Could not look for rooms.", rooms.error());
        std::string problem;
        const bool ask = !options.json && SingerKeys::available() && ::isatty(STDOUT_FILENO) == 1;
        auto room = SingerRooms::choose(*rooms, options.roomName, ask, problem);
        // Several rooms and nobody to ask is no missing room: the sentence says what to do.
        const bool several = rooms->size() > 1 && !options.roomName;
        if (!room)
            return cannotJoin(*display, options.json, problem,
                              several ? std::nullopt : std::optional(ClientFailure::noSuchRoom));
        endpoint = SessionClientEndpoint::hostAndPort(room->host.toStdString(), room->port);
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    int status = 0;
    {
        Singer singer(options, endpoint, *display);
        QTimer signalWatch;
        QObject::connect(&signalWatch, &QTimer::timeout, &app, [&singer] {
            if (interrupted.exchange(false)) singer.leave();
        });
        signalWatch.start(100);
        status = singer.run();
    }
    display->finish();
    return status;
}
