#pragma once
// An installed application's desktop entry (the freedesktop.org file that menus launch from):
// found in the applications folders of the XDG data directories, read, and started without a shell.
#include <optional>

#include <QString>
#include <QStringList>

namespace quaverly {

class DesktopEntry {
public:
    QString path;         // the file it was read from
    QString name;         // Name
    QString icon;         // Icon
    QStringList command;  // Exec, split into program and arguments, field codes expanded

    // The first of the given file names (e.g. "mpv.desktop") that is installed as a launchable
    // application, searched in $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS.
    static std::optional<DesktopEntry> find(const QStringList& fileNames);
    // Reads one file; absent unless it is an application that is not hidden, has a command, and
    // whose TryExec program (if named) exists.
    static std::optional<DesktopEntry> load(const QString& path);
    // Splits an Exec value (already unescaped as a desktop entry string) into its arguments and
    // expands its field codes for a launch without files or URLs; absent if it is malformed.
    static std::optional<QStringList> splitCommand(const QString& exec, const QString& name, const QString& icon,
                                                   const QString& path);

    // Starts the command detached from this process; true if it started.
    bool launch() const;
};

}  // namespace quaverly
