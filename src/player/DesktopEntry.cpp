/*
 * Turns an installed application's desktop entry into a command and starts it. The search hands
 * each located file to load, which reads the main group into a key table, checks that the entry
 * can be launched and has splitCommand turn Exec into an argument list. Text is decoded in two
 * passes: unescapeValue undoes the string escapes of the file, then splitCommand undoes the
 * quoting. An unreadable file or a malformed Exec comes out as an absent entry.
 */
#include "player/DesktopEntry.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>

namespace quaverly {

namespace {

// The string escapes of desktop entry values: \s \n \t \r \\ (others are kept for the Exec rules).
QString unescapeValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A backslash that ends the value has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        case '\\': out += u'\\'; break;
        // Both characters stay because splitCommand still needs the backslash: \$ passes through
        // here unchanged and becomes a plain $ inside a quoted argument.
        default: out += c; out += next; break;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group; the first occurrence of a key counts.
QHash<QString, QString> readMainGroup(const QString& path) {
    QHash<QString, QString> keys;
    QFile file(path);
    // An empty table is enough to report failure: load finds no Type in it and rejects the entry.
    if (!file.open(QIODevice::ReadOnly)) return keys;
    // Desktop entries are small; anything huge is not one.
    if (file.size() > 1024 * 1024) return keys;
    const QString text = QString::fromUtf8(file.readAll());
    bool inMain = false;
    for (const QString& rawLine : text.split(u'\n')) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // Any other group header ends the main group, so that the Name and Exec of an action
            // group are not taken for the application's own.
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain) continue;
        const qsizetype equals = line.indexOf(u'=');
        // Skips lines without an equals sign (-1) and lines with no key before it (0).
        if (equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        // Trimming comes before unescaping, so a space written as \s at the edge of a value
        // survives. A localised key such as Name[de] is stored under that full text and does not
        // replace Name.
        if (!keys.contains(key)) keys.insert(key, unescapeValue(line.mid(equals + 1).trimmed()));
    }
    return keys;
}

// A program with a slash is checked as a path; a bare name is looked up in PATH.
bool programExists(const QString& program) {
    if (program.contains(u'/')) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::find(const QStringList& fileNames) {
    for (const QString& fileName : fileNames) {
        if (fileName.isEmpty() || fileName.contains(u'/')) continue;
        // The order of the names outranks the order of the folders: the first name is looked for
        // in all folders before the second is tried.
        for (const QString& path : QStandardPaths::locateAll(QStandardPaths::ApplicationsLocation, fileName)) {
            if (auto entry = load(path)) return entry;
        }
    }
    return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntry::load(const QString& path) {
    const QHash<QString, QString> keys = readMainGroup(path);
    if (keys.value(QStringLiteral("Type")) != QLatin1String("Application")) return std::nullopt;
    if (keys.value(QStringLiteral("Hidden")) == QLatin1String("true")) return std::nullopt;
    const QString tryExec = keys.value(QStringLiteral("TryExec"));
    if (!tryExec.isEmpty() && !programExists(tryExec)) return std::nullopt;
    DesktopEntry entry;
    entry.path = path;
    entry.name = keys.value(QStringLiteral("Name"));
    entry.icon = keys.value(QStringLiteral("Icon"));
    // A missing Exec arrives here as an empty text, which splitCommand rejects.
    const auto command = splitCommand(keys.value(QStringLiteral("Exec")), entry.name, entry.icon, path);
    if (!command) return std::nullopt;
    entry.command = *command;
    return entry;
}

std::optional<QStringList> DesktopEntry::splitCommand(const QString& exec, const QString& name, const QString& icon,
                                                      const QString& path) {
    QStringList arguments;
    QString current;
    bool inArgument = false;  // a quoted empty text is an argument; a field code that expands to nothing is not
    bool quoted = false;
    const auto finish = [&] {
        if (inArgument) arguments << current;
        current.clear();
        inArgument = false;
    };
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // A backslash escapes only inside quotes and only before these four characters; elsewhere
        // it is ordinary text.
        if (quoted && c == u'\\' && i + 1 < exec.size() && QStringLiteral("\"`$\\").contains(exec[i + 1])) {
            current += exec[++i];
        } else if (c == u'"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == u' ' || c == u'\t')) {
            finish();
        } else if (c == u'%') {
            if (i + 1 == exec.size()) return std::nullopt;
            const QChar code = exec[++i];
            switch (code.unicode()) {
            case '%': current += u'%'; inArgument = true; break;
            // The name is added whole and not split again: "player --title %c %U" with the name
            // "My Player" gives player, --title and My Player. %U adds nothing because inArgument
            // stays false.
            case 'c': current += name; inArgument = true; break;
            case 'k': current += path; inArgument = true; break;
            case 'i':
                // Expands to two arguments, and only when the entry names an icon.
                finish();
                if (!icon.isEmpty()) arguments << QStringLiteral("--icon") << icon;
                break;
            // Files and URLs (none are passed) and the deprecated codes expand to nothing.
            case 'f': case 'F': case 'u': case 'U': case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
                break;
            default:
                return std::nullopt;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) return std::nullopt;
    finish();
    // Without a program name, as with an empty Exec or one that starts with "", there is nothing
    // to start.
    if (arguments.isEmpty() || arguments.constFirst().isEmpty()) return std::nullopt;
    return arguments;
}

bool DesktopEntry::launch() const {
    if (command.isEmpty()) return false;
    return QProcess::startDetached(command.constFirst(), command.mid(1));
}

}  // namespace quaverly
