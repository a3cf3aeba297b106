#include "PrivateSoundServer.h"

#include <QProcess>
#include <QRegularExpression>

#include <sched.h>

namespace quaverly::bench {

namespace {
constexpr int serviceWaitMs = 20000;
}

PrivateSoundServer::PrivateSoundServer(const std::string& kind)
    : script_(QStringLiteral(QUAVERLY_SERVICES_DIR "/") + QString::fromStdString(kind)) {
    if (!known(kind) || !run_.isValid()) return;
    QProcess service;
    // The server starts at normal priority, as a desktop's does, and makes its own sink thread
    // real-time: a benchmark that runs real-time itself would otherwise hand its priority to every
    // thread of the server.
    service.setChildProcessModifier([] {
        sched_param parameters{};
        sched_setscheduler(0, SCHED_OTHER, &parameters);
    });
    service.start(script_, {QStringLiteral("start"), run_.path()});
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
    stop.start(script_, {QStringLiteral("stop"), run_.path()});
    stop.waitForFinished(serviceWaitMs);
}

}  // namespace quaverly::bench
