// quaverly: the karaoke host. Opens a room on the local network, plays the singers' voices on the
// chosen speaker and lets them control the desktop music player.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "app/HeadlessHost.h"
#include "app/HostEnding.h"
#include "app/HostModel.h"
#include "app/HostViewModel.h"
#include "app/HostWindows.h"
#include "app/QuaverlyTheme.h"
#include "app/SignalWatcher.h"
#include "audio/OutputDevices.h"
#include "audio/SpeakerChoice.h"
#include "dispatch/SerialQueue.h"
#include "player/MprisPlayer.h"
#include "player/MprisPlayers.h"

namespace {

int listSpeakers() {
    const auto speakers = quaverly::OutputDevices::speakers();
    // An empty list is a failure only when there is no default output either. With a default but
    // no listed speakers, the default line is still printed and the status is 0.
    if (speakers.empty() && !quaverly::OutputDevices::defaultOutputUID()) {
        std::cerr << "quaverly: no sound server answers, so there are no speakers to list." << std::endl;
        return 1;
    }
    const auto labels = quaverly::SpeakerChoice::labels(speakers);
    // A saved uid whose speaker is not listed now marks no line, so the output alone does not show
    // that such a choice exists.
    const auto saved = quaverly::HostModel::savedSpeakerUID();
    std::cout << "System default output\t(default)" << std::endl;
    for (const auto& speaker : speakers)
        std::cout << labels.at(speaker.uid) << '\t' << speaker.uid << (saved == speaker.uid ? "\t(saved)" : "")
                  << std::endl;
    return 0;
}

// Saves the uid only when a speaker listed right now has exactly that uid. A mistyped uid, or one
// whose speaker is unplugged, leaves the earlier choice in place and returns 1, which stops main()
// before the host runs.
int storeSpeaker(const std::string& uid) {
    const auto speakers = quaverly::OutputDevices::speakers();
    const bool known = std::any_of(speakers.begin(), speakers.end(), [&](const auto& s) { return s.uid == uid; });
    if (!known) {
        std::cerr << "quaverly: no speaker has the uid \u201C" << uid << "\u201D; see quaverly --list-speakers."
                  << std::endl;
        return 1;
    }
    quaverly::HostModel::saveSpeakerUID(uid);
    return 0;
}

// One look at the music players on the session bus, before anything else runs (the event loop
// turns here until the look ends, a second or two at most).
std::optional<quaverly::PlayerLookup> lookAtPlayers() {
    // The reason is printed here, so callers that get nothing back only need to return 1.
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::cerr << "quaverly: no D-Bus session bus answers, so no music player can be reached." << std::endl;
        return std::nullopt;
    }
    auto players = std::make_shared<quaverly::MprisPlayers>();
    std::optional<quaverly::PlayerLookup> found;
    QEventLoop loop;
    // The callback writes to locals by reference, which holds because exec() keeps this frame
    // alive until quit(). The answer has to arrive from the event loop: a quit() before exec() has
    // started would have no effect, and the wait would not end.
    players->look(quaverly::MprisPlayer::configuredBusName(), quaverly::MprisPlayers::States::all,
                  [&](quaverly::PlayerLookup lookup) {
                      found = std::move(lookup);
                      loop.quit();
                  });
    loop.exec();
    return found;
}

// Prints the automatic choice, then each running player, then the chosen player if it was not
// among them. An empty chosen name means automatic, so then the first line carries the (chosen)
// mark, while (controlled) can still fall on a player below it.
int listPlayers() {
    const auto lookup = lookAtPlayers();
    if (!lookup) return 1;
    // The first line is the default, as with the speakers: whichever player is playing.
    std::cout << "Whichever player is playing\tauto" << (lookup->chosen.empty() ? "\t(chosen)" : "") << std::endl;
    // Remembers whether some line has carried the (chosen) mark. If it is still false after the
    // loop, the chosen player is not running and gets a line of its own, so the listing still
    // shows the choice.
    bool chosenShown = lookup->chosen.empty();
    for (const auto& player : lookup->running) {
        const bool chosen = player.busName == lookup->chosen;
        chosenShown = chosenShown || chosen;
        std::cout << player.name << '\t' << player.busName << (player.playing ? "\t(playing)" : "")
                  << (chosen ? "\t(chosen)" : "") << (player.busName == lookup->player.busName ? "\t(controlled)" : "")
                  << std::endl;
    }
    if (!chosenShown) {
        // The lookup's own player gives the name when it stands for the chosen bus name; otherwise
        // there is only the bus name to make one from.
        const std::string name = lookup->player.busName == lookup->chosen
                                     ? lookup->player.name
                                     : quaverly::MprisPlayers::fallbackName(QString::fromStdString(lookup->chosen));
        std::cout << name << '\t' << lookup->chosen << "\t(chosen, not running)" << std::endl;
    }
    // Goes to standard error, so a script reading the tab-separated lines does not meet it.
    // Finding no player is still a success, with status 0.
    if (lookup->running.empty()) std::cerr << "quaverly: no music player (MPRIS) is running." << std::endl;
    return 0;
}

// Saves the player the name means: "auto" (whichever is playing), an MPRIS bus name (running or
// not), or a running player's bus name ending or Identity.
int choosePlayer(const QString& name) {
    // Tested before anything else and in any letter case, so "Auto" works too, and a player that
    // calls itself "auto" can only be chosen by its bus name. The automatic choice is stored as an
    // empty name.
    if (name.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        quaverly::MprisPlayer::saveBusName({});
        return 0;
    }
    // A well-formed bus name is saved without a look at the bus, so this path works even when no
    // session bus answers. Nothing checks here that such a player exists.
    if (quaverly::MprisPlayer::isValidPlayerBusName(name)) {
        quaverly::MprisPlayer::saveBusName(name);
        return 0;
    }
    const auto lookup = lookAtPlayers();
    if (!lookup) return 1;
    // Other names have a meaning only among the players running now, so a name that fits none is
    // refused with the text that match() gives.
    const auto player = quaverly::MprisPlayers::match(name, lookup->running);
    if (!player) {
        std::cerr << "quaverly: " << player.error() << std::endl;
        return 1;
    }
    // The bus name is what gets saved, not the text the user typed, so later runs need not resolve
    // the name again.
    quaverly::MprisPlayer::saveBusName(QString::fromStdString(player->busName));
    return 0;
}

}  // namespace

// The window needs a display; asked for nothing else, the host runs on the terminal without one.
bool wantsWindow(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // The arguments are scanned by hand because the answer decides which application object
        // main() creates, and the parser processes them only after that. A new option that must
        // work without a display has to be added here as well as to the parser.
        const std::string arg = argv[i];
        if (arg == "--headless" || arg == "--json" || arg == "--list-speakers" || arg == "--list-players" ||
            arg == "--help" || arg == "-h" ||
            arg == "--version" || arg == "-v")
            return false;
    }
    // An empty variable counts as unset. The offscreen platform draws without a display server, so
    // it gets the window even when both variables are missing.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qgetenv("QT_QPA_PLATFORM") == "offscreen";
}

// Sets up the application, handles the options that list or save something, then runs the host
// with a window or on the terminal. Returns 2 for a bad argument or value, 1 when a lookup, a save
// check or the window fails, and otherwise the event loop's status.
int main(int argc, char** argv) {
    const bool windowed = wantsWindow(argc, argv);
    // Declared first so that it is destroyed last, after the model, the windows and the other Qt
    // objects below that rely on it.
    std::unique_ptr<QCoreApplication> application;
    if (windowed) application = std::make_unique<QGuiApplication>(argc, argv);
    else application = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    // The name and version must be set before the parser runs, since --version prints them.
    QCoreApplication::setOrganizationName(QStringLiteral("Quaverly"));
    QCoreApplication::setApplicationName(QStringLiteral("Quaverly"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUAVERLY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Quaverly karaoke host: opens a room on the local network that up to two singers join by\n"
        "scanning its QR code or typing its pairing code, and plays their voices on the chosen speaker.\n"
        "Singers can also skip, play and pause the desktop music player (MPRIS).\n\n"
        "With a display it opens its window; \"Start session\" opens the room (--start opens it at once).\n"
        "Without a display, or with --headless, it runs on the terminal: the room opens at once and the\n"
        "pairing code, join link and QR codes are printed whenever a new code is offered, followed by\n"
        "the room's status and the singers' changes. Ctrl-C or SIGTERM ends the room."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run on the terminal without a window and open the room at once."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("With --headless: print every published state of the room as one JSON "
                                                 "line (the room's fields plus \"joinURI\") instead of text."));
    const QCommandLineOption list(QStringLiteral("list-speakers"),
                                  QStringLiteral("Print each speaker's label and uid, then exit."));
    const QCommandLineOption speaker(QStringLiteral("speaker"),
                                     QStringLiteral("Save the speaker with this uid as the one the voices play on "
                                                    "(see --list-speakers), then run the host."),
                                     QStringLiteral("UID"));
    const QCommandLineOption listPlayersOption(QStringLiteral("list-players"),
                                               QStringLiteral("Print each running music player (MPRIS): its name and "
                                                              "bus name, then exit."));
    const QCommandLineOption player(QStringLiteral("player"),
                                    QStringLiteral("Save the music player the singers control: a running player's "
                                                   "name or bus name (see --list-players), or \"auto\" for "
                                                   "whichever is playing; then run the host (or, with "
                                                   "--list-players, list the players)."),
                                    QStringLiteral("NAME"));
    const QCommandLineOption buffer(QStringLiteral("output-buffer"),
                                    QStringLiteral("Save the voice output's buffer in milliseconds (5 to 100; 0 "
                                                   "restores the default of 10), then run the host."),
                                    QStringLiteral("MS"));
    const QCommandLineOption jitterFloor(QStringLiteral("jitter-floor"),
                                         QStringLiteral("Save the least time in milliseconds a voice waits in its "
                                                        "jitter buffer (0 to 80; \"default\" restores 2), then run "
                                                        "the host. Above it the wait follows the network by itself."),
                                         QStringLiteral("MS"));
    const QCommandLineOption start(QStringLiteral("start"),
                                   QStringLiteral("In the window: open the room at launch, as if \"Start session\" had "
                                                  "been pressed."));
    const QCommandLineOption diagnostics(QStringLiteral("diagnostics"),
                                         QStringLiteral("With --headless: print each voice's jitter buffer (frames "
                                                        "buffered) once a second on standard error, and the "
                                                        "output's totals whenever they change."));
    const QCommandLineOption noBrowser(QStringLiteral("no-browser-singers"),
                                       QStringLiteral("Do not offer the singer page to phones' browsers this time "
                                                      "(the setting browserSingers=false turns it off for good)."));
    parser.addOptions({headless, json, list, speaker, listPlayersOption, player, buffer, jitterFloor, start, diagnostics,
                       noBrowser});
    // Prints and ends the program by itself for --help, --version, an unknown option or a missing
    // value, so the code below sees only options it knows.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        std::cerr << "quaverly: unexpected argument \u201C" << parser.positionalArguments().first().toStdString()
                  << "\u201D; see quaverly --help." << std::endl;
        return 2;
    }

    // The options act in this order, and what an earlier one saved stays when a later one fails:
    // "--player auto --output-buffer 3" saves the player, then returns 2. This one returns before
    // any save, so a --speaker beside it is ignored.
    if (parser.isSet(list)) return listSpeakers();
    if (parser.isSet(player))
        if (const int status = choosePlayer(parser.value(player)); status != 0) return status;
    // Comes after --player, so the list already shows a choice made on the same command line.
    if (parser.isSet(listPlayersOption)) return listPlayers();
    if (parser.isSet(speaker))
        if (const int status = storeSpeaker(parser.value(speaker).toStdString()); status != 0) return status;

    if (parser.isSet(buffer)) {
        bool ok = false;
        const int ms = parser.value(buffer).toInt(&ok);
        // Zero passes because it means the default, while 1 to 4 and anything above 100 are
        // refused. Text such as "10ms" fails in toInt() and leaves ok false.
        if (!ok || ms < 0 || (ms > 0 && (ms < 5 || ms > 100))) {
            std::cerr << "quaverly: --output-buffer takes 5 to 100 milliseconds, or 0 for the default." << std::endl;
            return 2;
        }
        // Zero is turned into no value at all, which restores the default instead of asking for a
        // buffer of 0 ms.
        quaverly::HostModel::saveOutputBufferMs(ms == 0 ? std::nullopt : std::optional<int>(ms));
    }
    if (parser.isSet(jitterFloor)) {
        const QString value = parser.value(jitterFloor);
        bool ok = false;
        const int ms = value.toInt(&ok);
        // The word has to be tested before ok, because toInt() fails on it. Unlike the output
        // buffer, 0 is a real setting here and is saved as 0.
        if (value == QLatin1String("default")) {
            quaverly::HostModel::saveJitterFloorMs(std::nullopt);
        } else if (!ok || ms < 0 || ms > 80) {
            std::cerr << "quaverly: --jitter-floor takes 0 to 80 milliseconds, or default." << std::endl;
            return 2;
        } else {
            quaverly::HostModel::saveJitterFloorMs(ms);
        }
    }

    quaverly::SerialQueue::main();
    // Needs the application to exist, as its socket notifier works through the event loop. From
    // here on Ctrl-C no longer kills the process: a signal during the setup below waits in the
    // socket until a loop runs.
    quaverly::SignalWatcher termination;
    quaverly::HostModel::Options modelOptions;
    // Without the option the field keeps the default of Options. Nothing is saved, so the choice
    // lasts for this run.
    if (parser.isSet(noBrowser)) modelOptions.browserSingers = false;
    auto model = quaverly::HostModel::make(std::move(modelOptions));
    if (windowed) {
        quaverly::setApplicationIcon();
        // The theme and the view are declared before the windows that take them, so they also
        // outlive them on the early return below.
        quaverly::QuaverlyTheme theme;
        quaverly::HostViewModel view(model);
        auto windows = std::make_unique<quaverly::HostWindows>(view, theme);
        if (!windows->open()) {
            std::cerr << "quaverly: the window could not be made; run quaverly --headless instead." << std::endl;
            return 1;
        }
        if (parser.isSet(start)) model->start();
        // Closing the last window, or a signal, ends the room as Ctrl-C does on the terminal: the
        // singers are told, then the program ends (the room's voice output released first).
        quaverly::HostEnding ending(model);
        // Otherwise Qt would leave exec() as soon as the last window closed, before the ending had
        // finished. With this off, the quit wired up here comes from finished.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, &ending, &quaverly::HostEnding::end);
        // Closing the window and then pressing Ctrl-C calls end() twice, so it has to bear
        // repeated calls.
        QObject::connect(&termination, &quaverly::SignalWatcher::terminationRequested, &ending,
                         &quaverly::HostEnding::end);
        QObject::connect(&ending, &quaverly::HostEnding::finished, &app, &QCoreApplication::quit);
        const int status = app.exec();
        windows.reset();  // the views go before the model they show
        return status;
    }
    // Also reached by --json alone, since wantsWindow() counts it as a request for the terminal.
    // With a window, --json and --diagnostics are accepted but never looked at; here the same
    // holds for --start.
    const auto format = parser.isSet(json) ? quaverly::HeadlessHost::Format::json : quaverly::HeadlessHost::Format::text;
    quaverly::HeadlessHost host(model, format, std::cout);
    if (parser.isSet(diagnostics)) host.showDiagnostics();
    // The terminal host plays the part that HostEnding has with a window: a signal asks it to end,
    // and the loop is left once it reports finished.
    QObject::connect(&termination, &quaverly::SignalWatcher::terminationRequested, &host, &quaverly::HeadlessHost::end);
    QObject::connect(&host, &quaverly::HeadlessHost::finished, &app, &QCoreApplication::quit);
    host.start();
    const int status = app.exec();
    std::cout.flush();
    return status;
}
