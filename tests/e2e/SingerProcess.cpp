/*
 * Starts the singer binary and collects its output and exit status, over pipes or a
 * pseudo-terminal. An engaged process_ selects the pipe path; otherwise master_ and pid_ are used.
 * The waits poll read(), which gathers text and status without blocking, so output_ grows only
 * during such calls. status_ is set once, and on a pseudo-terminal it also means that the child
 * has been reaped.
 */
#include "e2e/SingerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/Wait.h"

namespace quaverly::test {

SingerProcess::SingerProcess(const QStringList& arguments) : SingerProcess(arguments, Options{}) {}

SingerProcess::SingerProcess(const QStringList& arguments, Options options) {
    if (!options.terminal) {
        process_.emplace();
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [key, value] : options.environment)
            environment.insert(QString::fromStdString(key), QString::fromStdString(value));
        process_->setProcessEnvironment(environment);
        // The kernel kills the singer if the thread that started it dies, so an aborted test run
        // leaves none behind.
        process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_->start(QStringLiteral(QUAVERLY_SINGER_PATH), arguments);
        EXPECT_TRUE(process_->waitForStarted(10000));
        return;
    }
    // Everything the child needs is made before fork: after it, only exec and plain system calls.
    std::vector<std::string> words{QUAVERLY_SINGER_PATH};
    for (const auto& argument : arguments) words.push_back(argument.toStdString());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, so that list must be complete first:
    // growing it later could move them.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    for (const auto& [key, value] : options.environment) settings.push_back(key + "=" + value);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('='));
        if (!options.environment.contains(key)) settings.push_back(text);
    }
    settings.push_back("TERM=xterm");
    std::vector<char*> envp;
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    // The child gets 0 here and becomes the singer. If execve fails it leaves through _exit, which
    // skips the exit handlers copied from the test process, and 127 becomes its status.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
    // Without O_NONBLOCK the loop in read() would hang as soon as the singer had nothing more to
    // print.
    if (master_ >= 0) ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

SingerProcess::~SingerProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished();
    }
    // Once status_ is set the pid has been reaped and may belong to another process, so it must
    // not be signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void SingerProcess::read() {
    if (process_) {
        output_ += QString::fromUtf8(process_->readAllStandardOutput());
        errors_ += QString::fromUtf8(process_->readAllStandardError());
        if (!status_ && process_->state() == QProcess::NotRunning)
            status_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t count = master_ >= 0 ? ::read(master_, buffer, sizeof buffer) : -1;
        if (count <= 0) break;
        output_ += QString::fromUtf8(buffer, qsizetype(count));
    }
    if (!status_ && pid_ > 0) {
        int raw = 0;
        // WNOHANG makes waitpid return 0 while the singer runs. An exit code of 2 is stored as 2,
        // death by a signal as -1.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
}

const QString& SingerProcess::output() {
    read();
    if (!errors_.isEmpty()) {
        output_ += errors_;
        errors_.clear();
    }
    return output_;
}

// Searches everything printed so far, so text that appeared before the call matches at once.
bool SingerProcess::waitForOutput(const QString& text, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return output().contains(text); }, timeout);
}

int SingerProcess::waitForExit(std::chrono::milliseconds timeout) {
    waitUntil(
        [&] {
            read();
            return status_.has_value();
        },
        timeout);
    // The singer may have printed between the last drain and its exit, so its output is read once
    // more.
    output();
    return status_.value_or(-1);
}

void SingerProcess::type(const std::string& keys) {
    ASSERT_GE(master_, 0) << "keys need a pseudo-terminal";
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
}

void SingerProcess::interrupt() {
    if (process_) ::kill(pid_t(process_->processId()), SIGINT);
    else if (pid_ > 0) ::kill(pid_, SIGINT);
}

int SingerProcess::processId() const {
    if (process_) return int(process_->processId());
    return pid_ > 0 ? pid_ : 0;
}

SingerRun runSinger(const QStringList& arguments, SingerProcess::Options options) {
    SingerProcess process(arguments, std::move(options));
    SingerRun run;
    // After a timeout this is -1, and the destructor kills the singer on return.
    run.exitCode = process.waitForExit();
    run.output = process.output();
    return run;
}

}  // namespace quaverly::test
