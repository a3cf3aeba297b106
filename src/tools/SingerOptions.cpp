#include "tools/SingerOptions.h"

#include <QCommandLineParser>
#include <cmath>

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

SingerOptions::Outcome SingerOptions::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Joins a Quaverly room as a singer and prints its status."));
    parser.addPositionalArgument(QStringLiteral("link"), QStringLiteral("The room's join link, quaverly://join?host=…&port=…&code=…"),
                                 QStringLiteral("[link]"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("The host's name or address."), QStringLiteral("H"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The room's control port."), QStringLiteral("P"));
    const QCommandLineOption service(QStringLiteral("service"),
                                     QStringLiteral("A room advertised on the local network (DNS-SD instance name)."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption code(QStringLiteral("code"), QStringLiteral("The pairing code."), QStringLiteral("C"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("The singer's name."), QStringLiteral("NAME"),
                                  QStringLiteral("Singer"));
    const QCommandLineOption tone(QStringLiteral("tone"), QStringLiteral("Unmute and sing a sine of HZ hertz."),
                                  QStringLiteral("HZ"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Leave after N seconds (of singing, with --tone)."), QStringLiteral("N"));
    parser.addOptions({host, port, service, code, name, tone, seconds});
    const QCommandLineOption help = parser.addHelpOption();

    Outcome outcome;
    if (!parser.parse(arguments)) {
        outcome.message = parser.errorText().toStdString();
        return outcome;
    }
    if (parser.isSet(help)) {
        outcome.ok = true;
        outcome.message = parser.helpText().toStdString();
        return outcome;
    }

    SingerOptions options;
    const QStringList links = parser.positionalArguments();
    const int ways = int(!links.isEmpty()) + int(parser.isSet(host) || parser.isSet(port)) + int(parser.isSet(service));
    if (links.size() > 1 || ways != 1) {
        outcome.message = "Give one join link, or --host and --port with --code, or --service with --code.";
        return outcome;
    }
    if (!links.isEmpty()) {
        if (parser.isSet(code)) {
            outcome.message = "A join link carries its own code: --code goes with --host/--port or --service.";
            return outcome;
        }
        auto link = JoinLink::parse(links.front().toStdString());
        if (!link) {
            outcome.message = std::string(joinLinkErrorText(link.error()));
            return outcome;
        }
        options.endpoint = link->endpoint;
        options.code = link->code;
    } else {
        if (!parser.isSet(code)) {
            outcome.message = "--code is missing.";
            return outcome;
        }
        options.code = parser.value(code).toStdString();
        if (parser.isSet(service)) {
            options.endpoint = SessionClientEndpoint::service(parser.value(service).toStdString());
        } else {
            bool ok = false;
            const uint value = parser.value(port).toUInt(&ok);
            if (!parser.isSet(host) || parser.value(host).isEmpty() || !ok || value == 0 || value > 65535) {
                outcome.message = "--host and --port (1 to 65535) go together.";
                return outcome;
            }
            options.endpoint = SessionClientEndpoint::hostAndPort(parser.value(host).toStdString(), quint16(value));
        }
    }
    options.name = parser.value(name).toStdString();
    if (parser.isSet(tone)) {
        options.toneHertz = positiveNumber(parser.value(tone));
        if (!options.toneHertz || *options.toneHertz >= 24000) {
            outcome.message = "--tone takes a frequency in hertz below 24000.";
            return outcome;
        }
    }
    if (parser.isSet(seconds)) {
        options.seconds = positiveNumber(parser.value(seconds));
        if (!options.seconds) {
            outcome.message = "--seconds takes a positive number.";
            return outcome;
        }
    }
    outcome.options = std::move(options);
    outcome.ok = true;
    return outcome;
}

}  // namespace quaverly
