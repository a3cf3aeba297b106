#pragma once
// A program run inside a network namespace with `ip netns exec` (which execs it in place, so
// signals reach the program itself), its standard output read line by line as it arrives and its
// standard error kept apart. It never outlives the test, and is killed if still running at the end.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quaverly::test {

class NamespacedProcess {
public:
    NamespacedProcess(const std::string& netns, const QString& program, const QStringList& arguments,
                      const std::map<QString, QString>& environment = {});
    ~NamespacedProcess();
    NamespacedProcess(const NamespacedProcess&) = delete;
    NamespacedProcess& operator=(const NamespacedProcess&) = delete;

    // Complete standard-output lines so far.
    const std::vector<std::string>& lines();
    // Complete standard-error lines so far.
    const std::vector<std::string>& errorLines();
    // Waits for a standard-output line at or after `from` that satisfies the condition; its index.
    std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& condition,
                                           std::chrono::milliseconds timeout, std::size_t from = 0);
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    // Sends SIGTERM (or another signal).
    void signal(int number);
    // The exit code once it has ended by itself (-1: killed by a signal, or still running then).
    int waitForExit(std::chrono::milliseconds timeout);
    // Everything it printed, for failure messages.
    std::string transcript();

private:
    void read();

    QProcess process_;
    std::string outputTail_, errorTail_;
    std::vector<std::string> lines_, errorLines_;
};

}  // namespace quaverly::test
