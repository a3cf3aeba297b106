#include "PrivateSoundServer.h"

#include <QProcess>
#include <QRegularExpression>

namespace quaverly::bench {

namespace {
constexpr int serviceWaitMs = 20000;
}

PrivateSoundServer::PrivateSoundServer() {
    if (!run_.isValid()) return;
    QProcess service;
    service.start(QStringLiteral(QUAVERLY_PULSE_SERVICE), {QStringLiteral("start"), run_.path()});
    service.waitForFinished(serviceWaitMs);
    const QString exports = QString::fromUtf8(service.readAllStandardOutput());
    const auto found = QRegularExpression(QStringLiteral("export PULSE_SERVER=(\\S+)")).match(exports);
    if (service.exitCode() != 0 || !found.hasMatch()) return;
    qputenv("PULSE_SERVER", found.captured(1).toUtf8());
    started_ = true;
}

PrivateSoundServer::~PrivateSoundServer() {
    if (!started_) return;
    QProcess stop;
    stop.start(QStringLiteral(QUAVERLY_PULSE_SERVICE), {QStringLiteral("stop"), run_.path()});
    stop.waitForFinished(serviceWaitMs);
}

}  // namespace quaverly::bench
