#pragma once
// A private sound server with null sinks for one benchmark run, started with the project's own
// service script: PulseAudio, or PipeWire with its PulseAudio server (--sound-server pipewire);
// PULSE_SERVER points at it while it lives.
#include <QString>
#include <string>
#include <QTemporaryDir>

namespace quaverly::bench {

class PrivateSoundServer {
public:
    // The sound servers there is a service script for.
    static bool known(const std::string& kind) { return kind == "pulseaudio" || kind == "pipewire"; }

    // Contract: known(kind).
    explicit PrivateSoundServer(const std::string& kind);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool started() const { return started_; }
    // A scratch directory that goes with the server.
    QString directory() const { return run_.path(); }

private:
    QString script_;
    QTemporaryDir run_;
    bool started_ = false;
};

}  // namespace quaverly::bench
