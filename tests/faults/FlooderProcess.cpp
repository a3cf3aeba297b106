#include "faults/FlooderProcess.h"

#include <QCoreApplication>

namespace quaverly::test {

FlooderProcess::FlooderProcess(const QStringList& rates) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--flooder")} + rates);
    process_.waitForStarted();
}

FlooderProcess::~FlooderProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished();
    }
}

void FlooderProcess::command(const QString& line) {
    process_.write((line + QLatin1Char('\n')).toUtf8());
    process_.waitForBytesWritten(1000);
}

void FlooderProcess::floodAudio(std::uint16_t hostPort, std::uint16_t singerPort) {
    command(QStringLiteral("audio %1 %2").arg(hostPort).arg(singerPort));
}

void FlooderProcess::stopAudio(std::uint16_t hostPort) {
    command(QStringLiteral("unaudio %1").arg(hostPort));
}

void FlooderProcess::floodControl(std::uint16_t port) {
    command(QStringLiteral("control %1").arg(port));
}

void FlooderProcess::walkAwayFromControl() {
    command(QStringLiteral("control-walk-away"));
}

std::map<std::string, double> FlooderProcess::quit() {
    command(QStringLiteral("quit"));
    process_.closeWriteChannel();
    std::map<std::string, double> totals;
    if (!process_.waitForFinished(30000)) return totals;
    for (const QByteArray& line : process_.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2) totals[parts[0].toStdString()] = parts[1].toDouble();
    }
    return totals;
}

}  // namespace quaverly::test
