/*
 * Builds two network namespaces joined by a veth pair, one for the host and one for the singer, by
 * running `ip` commands. The constructor clears what dead runs left behind, then sends each setup
 * command through step(), which stores the failing command and its output in error_. A caller
 * therefore has to look at the error after construction, since nothing is thrown. setLink() later
 * cuts or restores the connection from the singer's side, and the destructor deletes both
 * namespaces.
 */
#include "faults/NetworkNamespaces.h"

#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace quaverly::test {

namespace {
// removeLeftovers() spells this prefix out in its pattern; the two must change together, or old
// namespaces are no longer recognised.
constexpr char prefix[] = "qf";  // qf<pid>-<n>h, qf<pid>-<n>s

QString text(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Blocks until the command ends. exitCode is assigned after a normal exit alone; a failed start, a
// timeout or a crash leaves the default of CommandResult, with any explanation in output.
CommandResult runCommand(const QStringList& arguments) {
    QProcess process;
    // Error messages of the command land in output too, where step() and unavailable() take their
    // text from.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(arguments.first(), arguments.mid(1));
    CommandResult result;
    if (!process.waitForStarted(10000)) {
        result.output = arguments.first().toStdString() + ": " + process.errorString().toStdString();
        return result;
    }
    if (!process.waitForFinished(20000)) {
        process.kill();
        // Reaps the killed process, so that readAll() gets its remaining output and QProcess is
        // not destroyed while it runs.
        process.waitForFinished();
        result.output = process.readAll().toStdString() + "(did not end within 20 s)";
        return result;
    }
    result.output = process.readAll().toStdString();
    if (process.exitStatus() == QProcess::NormalExit) result.exitCode = process.exitCode();
    return result;
}

std::optional<std::string> NetworkNamespaces::unavailable() {
    if (::geteuid() != 0) return "not root: making network namespaces and a veth pair needs root";
    const CommandResult list = runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("list")});
    if (list.exitCode != 0) return "`ip netns` does not work here: " + list.output;
    return std::nullopt;
}

// Takes the owner's pid from each namespace name: "qf4321-0h (id: 3)" gives 4321, and the part
// before the first space is the name to delete. If listing fails, the error text does not match
// the pattern and nothing is deleted.
void NetworkNamespaces::removeLeftovers() {
    // A run killed before its destructor (a timeout) leaves its namespaces; its process is gone.
    static const QRegularExpression ours(QStringLiteral("^qf(\\d+)-\\d+[hs]\\b"));
    const CommandResult list = runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("list")});
    for (const QString& line : QString::fromStdString(list.output).split(u'\n', Qt::SkipEmptyParts)) {
        const auto match = ours.match(line);
        if (!match.hasMatch()) continue;
        const pid_t pid = pid_t(match.captured(1).toLongLong());
        // Signal 0 merely probes the pid. ESRCH alone proves the process gone; another error such
        // as EPERM means it exists, and its namespaces may be in use. Our own pid is skipped
        // because another instance in this process may own them.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), line.section(u' ', 0, 0)});
    }
}

NetworkNamespaces::NetworkNamespaces() {
    removeLeftovers();
    // Keeps names distinct when one process makes several instances: pid 4321 gets qf4321-0h
    // first, then qf4321-1h.
    static std::atomic<int> made{0};
    const std::string base = prefix + std::to_string(::getpid()) + "-" + std::to_string(made++);
    host_ = base + "h";
    singer_ = base + "s";
    // With a 7-digit pid, "qf", the dash and the letter leave 4 digits for the counter.
    hostLink_ = base + "H";  // link names are at most 15 characters: qf + pid + -n + one letter
    singerLink_ = base + "S";
    const QString ip = QStringLiteral("ip");
    const QString h = text(host_), s = text(singer_);
    // The && chain stops at the first failure, so error_ names the command that broke the setup.
    // Order matters: the namespaces must exist before the veth ends are placed in them, and the
    // links before they get addresses.
    step({ip, QStringLiteral("netns"), QStringLiteral("add"), h}) &&
        step({ip, QStringLiteral("netns"), QStringLiteral("add"), s}) &&
        step({ip, QStringLiteral("link"), QStringLiteral("add"), text(hostLink_), QStringLiteral("netns"), h,
              QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
              text(singerLink_), QStringLiteral("netns"), s}) &&
        step({ip, QStringLiteral("-n"), h, QStringLiteral("address"), QStringLiteral("add"),
              QString::fromLatin1(hostAddress) + QStringLiteral("/24"), QStringLiteral("dev"), text(hostLink_)}) &&
        step({ip, QStringLiteral("-n"), s, QStringLiteral("address"), QStringLiteral("add"),
              QString::fromLatin1(singerAddress) + QStringLiteral("/24"), QStringLiteral("dev"), text(singerLink_)}) &&
        step({ip, QStringLiteral("-n"), h, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
              QStringLiteral("up")}) &&
        step({ip, QStringLiteral("-n"), s, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
              QStringLiteral("up")}) &&
        step({ip, QStringLiteral("-n"), h, QStringLiteral("link"), QStringLiteral("set"), text(hostLink_),
              QStringLiteral("up")}) &&
        setLink(true);
}

// Also runs after a partial setup; deleting a namespace that was never made just fails, and the
// result is ignored.
NetworkNamespaces::~NetworkNamespaces() {
    // Deleting a namespace deletes the veth end inside it (and with it the other end).
    for (const std::string& name : {host_, singer_})
        runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), text(name)});
}

// A later success does not clear error_, so it holds the most recent failure.
bool NetworkNamespaces::step(const QStringList& arguments) {
    const CommandResult result = runCommand(arguments);
    if (result.exitCode == 0) return true;
    error_ = arguments.join(u' ').toStdString() + ": " + result.output;
    return false;
}

// Switching the singer's end is enough to stop traffic both ways, as a veth end loses its carrier
// when its peer is down.
bool NetworkNamespaces::setLink(bool up) {
    return step({QStringLiteral("ip"), QStringLiteral("-n"), text(singer_), QStringLiteral("link"), QStringLiteral("set"),
                 text(singerLink_), up ? QStringLiteral("up") : QStringLiteral("down")});
}

// `ip netns exec` execs the command, so the exit code is the command's own. A failure is left to
// the caller and does not touch error_.
CommandResult NetworkNamespaces::inSinger(const QStringList& arguments) const {
    return runCommand(QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), text(singer_)} +
                      arguments);
}

}  // namespace quaverly::test
