/*
 * Runs a program in a network namespace through `ip netns exec` and turns its two output streams
 * into lists of complete lines. Every accessor first calls read(), which drains whatever QProcess
 * has buffered and hands each stream to split() with a tail of its own. The waiting methods poll
 * the same state through waitUntil, so output and exit are noticed when a caller asks. Lines are
 * appended and never removed, so an index from waitForLine stays valid.
 */
#include "faults/NamespacedProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>

#include "support/Wait.h"

namespace quaverly::test {

namespace {
// Moves the complete lines of `tail` + `data` into `lines`, keeping an unfinished one in `tail`.
void split(const QByteArray& data, std::string& tail, std::vector<std::string>& lines) {
    // Output arrives in arbitrary chunks: "ab\ncd" yields the line "ab" and keeps "cd", which a
    // later "e\n" completes to "cde".
    tail += data.toStdString();
    for (std::size_t end; (end = tail.find('\n')) != std::string::npos;) {
        lines.push_back(tail.substr(0, end));
        tail.erase(0, end + 1);
    }
}
}  // namespace

NamespacedProcess::NamespacedProcess(const std::string& netns, const QString& program, const QStringList& arguments,
                                     const std::map<QString, QString>& environment) {
    auto settings = QProcessEnvironment::systemEnvironment();
    // Entries given by the caller replace inherited variables of the same name.
    for (const auto& [key, value] : environment) settings.insert(key, value);
    process_.setProcessEnvironment(settings);
    // ip execs the program in place: the death signal set here stays with it.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                                      QString::fromStdString(netns), program} + arguments);
    // A failed start is recorded without leaving the constructor, so the object still exists and
    // isRunning() is false.
    EXPECT_TRUE(process_.waitForStarted(10000)) << program.toStdString() << ": " << process_.errorString().toStdString();
}

NamespacedProcess::~NamespacedProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void NamespacedProcess::read() {
    split(process_.readAllStandardOutput(), outputTail_, lines_);
    split(process_.readAllStandardError(), errorTail_, errorLines_);
}

const std::vector<std::string>& NamespacedProcess::lines() {
    read();
    return lines_;
}

const std::vector<std::string>& NamespacedProcess::errorLines() {
    read();
    return errorLines_;
}

std::optional<std::size_t> NamespacedProcess::waitForLine(const std::function<bool(const std::string&)>& condition,
                                                          std::chrono::milliseconds timeout, std::size_t from) {
    // `from` is captured by reference and advances past rejected lines, so each line is tested
    // once however often the wait polls.
    std::optional<std::size_t> found;
    waitUntil(
        [&] {
            read();
            for (; from < lines_.size(); ++from)
                if (condition(lines_[from])) {
                    found = from;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

void NamespacedProcess::signal(int number) {
    // Without a running process processId() is 0, and kill(0, ...) would signal the test's own
    // process group.
    if (process_.state() != QProcess::NotRunning) ::kill(pid_t(process_.processId()), number);
}

int NamespacedProcess::waitForExit(std::chrono::milliseconds timeout) {
    waitUntil([&] { return process_.state() == QProcess::NotRunning; }, timeout);
    // Picks up what was printed just before the exit.
    read();
    if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit) return -1;
    return process_.exitCode();
}

// A last line without its newline stays in the tail and is not included.
std::string NamespacedProcess::transcript() {
    read();
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    text += "--- standard error ---\n";
    for (const auto& line : errorLines_) text += line + "\n";
    return text;
}

}  // namespace quaverly::test
