#pragma once
// A private PulseAudio server with a null sink for one benchmark run, started with the project's
// own service script; PULSE_SERVER points at it while it lives.
#include <QString>
#include <QTemporaryDir>

namespace quaverly::bench {

class PrivateSoundServer {
public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool started() const { return started_; }
    // A scratch directory that goes with the server.
    QString directory() const { return run_.path(); }

private:
    QTemporaryDir run_;
    bool started_ = false;
};

}  // namespace quaverly::bench
