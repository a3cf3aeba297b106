#pragma once
// quaverly-singer as a real process, its output read as it arrives while the calling thread's
// event loop keeps running (the in-process host publishes there). Either on pipes (QProcess) or
// on a pseudo-terminal, where it shows its terminal view and takes keys.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace quaverly::test {

class SingerProcess {
public:
    struct Options {
        bool terminal = false;                       // run on a pseudo-terminal
        std::map<std::string, std::string> environment;  // added to (or replacing) this process's
    };

    explicit SingerProcess(const QStringList& arguments);
    SingerProcess(const QStringList& arguments, Options options);
    ~SingerProcess();  // kills it if it still runs
    SingerProcess(const SingerProcess&) = delete;
    SingerProcess& operator=(const SingerProcess&) = delete;

    // Everything printed so far (standard output, and on pipes standard error after it).
    const QString& output();
    bool waitForOutput(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit status once it has ended by itself (-1: killed by a signal or still running then).
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Pseudo-terminal only: types the keys.
    void type(const std::string& keys);
    // Sends SIGINT (Ctrl-C).
    void interrupt();
    // The process ID, for tests that send it other signals (0 if it did not start).
    int processId() const;

private:
    void read();

    std::optional<QProcess> process_;
    int master_ = -1;   // pseudo-terminal: our side
    int pid_ = -1;      // pseudo-terminal: the child
    std::optional<int> status_;
    QString output_;
    QString errors_;
};

// Runs one to its end (at most 30 s) and returns what it printed and its exit status.
struct SingerRun {
    int exitCode = -1;
    QString output;
};
SingerRun runSinger(const QStringList& arguments, SingerProcess::Options options = {});

}  // namespace quaverly::test
