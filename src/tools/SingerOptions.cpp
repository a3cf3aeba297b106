/*
 * Turns the argument list into one of three results: options to run with, a text the user asked
 * for, or a refusal. parse() declares the switches to QCommandLineParser, answers help and version
 * first, then the list actions, and after that settles where to join, under which name and what
 * the voice is made from. Each check returns at once, so the user sees the first problem found.
 * Options are collected in a local object and moved into the outcome only on success, so a refusal
 * carries a message and no half-filled options.
 */
#include "tools/SingerOptions.h"

#include <QCommandLineParser>
#include <cmath>
#include <pwd.h>
#include <unistd.h>

#include "session/JoinLink.h"

namespace quaverly {

namespace {

std::optional<double> positiveNumber(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

// Asks the password database for the effective user first, then the USER variable, and falls back
// to a fixed word, so the result is not empty. The entry belongs to the C library and may be
// overwritten by a later lookup; returning a std::string copies the name out of it.
std::string SingerOptions::loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name && entry->pw_name[0])
        return entry->pw_name;
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? std::string("Singer") : user.toStdString();
}

SingerOptions::Outcome SingerOptions::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Joins a Quaverly room as a singer and sings into it from a microphone, a sound file or a tone.\n"
        "Join with the room's link, with --host, --port and --code, or with only --code to find the room\n"
        "on the local network. In a terminal: m mutes or unmutes, + and - change the boost, b, space and\n"
        "n are previous, play-pause and next, q leaves."));
    // This only describes the link in the help text. The parser accepts any number of positional
    // arguments, so their count is checked further down.
    parser.addPositionalArgument(QStringLiteral("link"), QStringLiteral("The room's join link, quaverly://join?host=…&port=…&code=…"),
                                 QStringLiteral("[link]"));
    // An option declared with a value name, as here, takes a value; one without it, such as
    // --loop, is a plain switch that is only tested with isSet().
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("The host's name or address."), QStringLiteral("H"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The room's control port."), QStringLiteral("P"));
    const QCommandLineOption service(QStringLiteral("service"),
                                     QStringLiteral("The room of this name on the local network (DNS-SD)."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption code(QStringLiteral("code"), QStringLiteral("The pairing code."), QStringLiteral("C"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("The singer's name (default: the login name)."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption listRooms(QStringLiteral("list-rooms"), QStringLiteral("Print the rooms on the local network."));
    const QCommandLineOption listInputs(QStringLiteral("list-inputs"), QStringLiteral("Print the sound inputs."));
    const QCommandLineOption input(QStringLiteral("input"), QStringLiteral("Sing from this input (default: the default one)."),
                                   QStringLiteral("SOURCE"));
    const QCommandLineOption file(QStringLiteral("file"), QStringLiteral("Sing a sound file (WAV, FLAC, …) in real time."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption loop(QStringLiteral("loop"), QStringLiteral("Start the file again at its end."));
    const QCommandLineOption tone(QStringLiteral("tone"), QStringLiteral("Sing a sine of HZ hertz."), QStringLiteral("HZ"));
    const QCommandLineOption unmute(QStringLiteral("unmute"), QStringLiteral("Go live as soon as the room is joined."));
    const QCommandLineOption boost(QStringLiteral("boost"), QStringLiteral("Set the voice boost (0 to 24 dB) once joined."),
                                   QStringLiteral("DB"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Leave after S seconds of voice sent (of time while muted)."),
                                     QStringLiteral("S"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print each status as one JSON line; read no keys."));
    parser.addOptions({host, port, service, code, name, listRooms, listInputs, input, file, loop, tone, unmute, boost,
                       seconds, json});
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Print the program's version."));
    parser.addOption(version);

    Outcome outcome;
    // Returns a copy of the outcome while ok is still false and options is still empty, which the
    // caller reads as a usage error. It must therefore not be used after ok has been set.
    auto refuse = [&outcome](std::string message) {
        outcome.message = std::move(message);
        return outcome;
    };
    // Unlike process(), parse() neither prints nor exits on a bad option, nor does it act on
    // --help. That leaves the output stream and the exit status to the caller.
    if (!parser.parse(arguments)) return refuse(parser.errorText().toStdString());
    // Help and version come before the checks on how to join, so --help works without --code. An
    // unknown option is still refused first, by the parse above.
    if (parser.isSet(help)) {
        outcome.ok = true;
        outcome.message = parser.helpText().toStdString();
        return outcome;
    }
    if (parser.isSet(version)) {
        outcome.ok = true;
        outcome.message = std::string("quaverly-singer ") + QUAVERLY_VERSION;
        return outcome;
    }

    SingerOptions options;
    options.json = parser.isSet(json);
    // Listing needs no room, code or voice, so it returns before those are looked at, and other
    // options given beside it are not checked.
    if (parser.isSet(listRooms) || parser.isSet(listInputs)) {
        if (parser.isSet(listRooms) && parser.isSet(listInputs)) return refuse("Give --list-rooms or --list-inputs, not both.");
        options.action = parser.isSet(listRooms) ? Action::listRooms : Action::listInputs;
        outcome.options = std::move(options);
        outcome.ok = true;
        return outcome;
    }

    const QStringList links = parser.positionalArguments();
    // Either of the two counts as joining by host, so that a lone --port reaches the check that
    // demands both instead of being passed over.
    const bool byHost = parser.isSet(host) || parser.isSet(port);
    // Adds up the ways to join that were given: a link, host and port as one, and a service name.
    // --host with --service makes 2 and is refused; --code alone makes 0 and leaves both endpoint
    // and roomName unset, which means browsing for a room.
    if (links.size() > 1 || int(!links.isEmpty()) + int(byHost) + int(parser.isSet(service)) > 1)
        return refuse("Give one join link, or --host and --port with --code, or --code alone (with --service to "
                      "pick a room) to find the room on the local network.");
    if (!links.isEmpty()) {
        if (parser.isSet(code)) return refuse("A join link carries its own code: --code goes with --host/--port or --service.");
        auto link = JoinLink::parse(links.front().toStdString());
        if (!link) return refuse(std::string(joinLinkErrorText(link.error())));
        options.endpoint = link->endpoint;
        options.code = link->code;
    } else {
        // Needed for host and port, for --service and for plain browsing alike, since none of
        // these brings a code along as a link does.
        if (!parser.isSet(code) || parser.value(code).isEmpty()) return refuse("--code is missing.");
        options.code = parser.value(code).toStdString();
        if (byHost) {
            bool ok = false;
            // A missing --port yields an empty text, which fails the conversion, so ok covers both
            // an absent and a malformed port. The range check must come before the cast to
            // quint16, which would turn 65537 into 1.
            const uint value = parser.value(port).toUInt(&ok);
            if (!parser.isSet(host) || parser.value(host).isEmpty() || !ok || value == 0 || value > 65535)
                return refuse("--host and --port (1 to 65535) go together.");
            options.endpoint = SessionClientEndpoint::hostAndPort(parser.value(host).toStdString(), quint16(value));
        } else if (parser.isSet(service)) {
            if (parser.value(service).isEmpty()) return refuse("--service takes a room's name.");
            options.roomName = parser.value(service).toStdString();
        }
    }
    options.name = parser.isSet(name) ? parser.value(name).toStdString() : loginName();

    // None of the three is fine too: voice then keeps its default, the microphone, and input stays
    // empty for the default source.
    if (int(parser.isSet(input)) + int(parser.isSet(file)) + int(parser.isSet(tone)) > 1)
        return refuse("Sing from one of --input, --file or --tone.");
    if (parser.isSet(loop) && !parser.isSet(file)) return refuse("--loop goes with --file.");
    if (parser.isSet(input)) {
        if (parser.value(input).isEmpty()) return refuse("--input takes a source name (see --list-inputs).");
        options.input = parser.value(input).toStdString();
    } else if (parser.isSet(file)) {
        options.voice = Voice::file;
        options.file = parser.value(file).toStdString();
        options.loop = parser.isSet(loop);
    } else if (parser.isSet(tone)) {
        options.voice = Voice::tone;
        const auto hertz = positiveNumber(parser.value(tone));
        // 24000 Hz is half of the voice's 48 kHz sample rate. A sine at or above that cannot be
        // represented and would sound as a different, lower tone.
        if (!hertz || *hertz >= 24000) return refuse("--tone takes a frequency in hertz below 24000.");
        options.toneHertz = *hertz;
    }
    options.unmute = parser.isSet(unmute);
    if (parser.isSet(boost)) {
        bool ok = false;
        // Zero is a valid boost, so positiveNumber() does not fit here. boostDB is set only when
        // the option is given, which keeps "set it to 0" apart from "leave it alone".
        const double value = parser.value(boost).toDouble(&ok);
        if (!ok || !std::isfinite(value) || value < 0 || value > 24) return refuse("--boost takes 0 to 24 (dB).");
        options.boostDB = float(value);
    }
    if (parser.isSet(seconds)) {
        options.seconds = positiveNumber(parser.value(seconds));
        if (!options.seconds) return refuse("--seconds takes a positive number.");
    }
    outcome.options = std::move(options);
    outcome.ok = true;
    return outcome;
}

}  // namespace quaverly
