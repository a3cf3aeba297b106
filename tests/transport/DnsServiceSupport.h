#pragma once
// Looking at the private Avahi daemon from outside, as any browser on the network would.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace quaverly::test {

struct BrowsedService {
    QString name;
    QString host;
    quint16 port = 0;
    QString txt;
};

// avahi-browse escapes some characters in names as \DDD (decimal).
inline QString unescapeBrowseName(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        bool digits = false;
        if (text[i] == u'\\' && i + 3 < text.size())
            digits = text[i + 1].isDigit() && text[i + 2].isDigit() && text[i + 3].isDigit();
        if (digits) {
            out.append(QChar(text.mid(i + 1, 3).toInt()));
            i += 3;
        } else {
            out.append(text[i]);
        }
    }
    return out;
}

// Every resolved "_quaverly._tcp" service the daemon knows right now.
inline QList<BrowsedService> browseQuaverly() {
    QProcess browse;
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rtp"), QStringLiteral("_quaverly._tcp")});
    QList<BrowsedService> found;
    if (!browse.waitForFinished(10000)) {
        browse.kill();
        browse.waitForFinished();
        return found;
    }
    const auto lines = QString::fromUtf8(browse.readAllStandardOutput()).split(u'\n');
    for (const auto& line : lines) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        const auto fields = line.split(u';');
        if (fields.size() < 10 || fields[0] != QStringLiteral("="))
            continue;
        found.append({unescapeBrowseName(fields[3]), fields[6], quint16(fields[8].toUInt()), fields.mid(9).join(u';')});
    }
    return found;
}

inline std::optional<BrowsedService> browsedOnPort(quint16 port) {
    for (const auto& service : browseQuaverly())
        if (service.port == port)
            return service;
    return std::nullopt;
}

}  // namespace quaverly::test
