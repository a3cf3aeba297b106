#pragma once
// The test's handle on its flooder: this same program started with --flooder (Flooder.h) as a
// process of its own, told on its standard input what to flood.
#include <QProcess>
#include <QStringList>
#include <cstdint>
#include <map>
#include <string>

namespace quaverly::test {

class FlooderProcess {
public:
    explicit FlooderProcess(const QStringList& rates);
    ~FlooderProcess();

    bool isRunning() const { return process_.state() == QProcess::Running; }
    void floodAudio(std::uint16_t hostPort, std::uint16_t singerPort);
    void stopAudio(std::uint16_t hostPort);
    void floodControl(std::uint16_t port);
    void walkAwayFromControl();
    // Stops the floods and returns the flooder's totals (name -> count).
    std::map<std::string, double> quit();

private:
    void command(const QString& line);
    QProcess process_;
};

}  // namespace quaverly::test
