#pragma once
// The singer's microphone: a PulseCapture whose audio is handed on in 240-frame chunks on the main
// thread as it arrives. When the source or the sound server goes away it says so once and tries
// to open the same input again every second, saying so when it is back.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/PulseCapture.h"

namespace quaverly {

class SingerCapture : public QObject {
public:
    using Sink = std::function<void(std::span<const float>)>;

    // `source`: a source name, or the server's default source when absent.
    SingerCapture(std::optional<std::string> source, Sink sink, QObject* parent = nullptr);
    ~SingerCapture() override;

    // Opens the input; a text that says what failed otherwise.
    std::optional<std::string> start();
    void stop();

    // What the voice comes from, for people.
    std::string description() const;

    // The input stopped delivering (once per fault), with a text that says what happened.
    std::function<void(const std::string&)> onFault;
    // The input is open again after a fault.
    std::function<void()> onBack;

private:
    void drain();
    void retry();

    std::optional<std::string> source_;
    Sink sink_;
    PulseCapture capture_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer retry_;
    std::vector<float> chunk_;
};

}  // namespace quaverly
