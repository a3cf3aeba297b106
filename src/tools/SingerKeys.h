#pragma once
// The singer's keys, read one at a time from a terminal on standard input: the terminal is put
// into non-canonical mode without echo while this object lives (Ctrl-C still interrupts) and is
// restored afterwards. Runs on the main thread, driven by its event loop.
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <termios.h>

#include "core/PlaybackAction.h"

namespace quaverly {

class SingerKeys : public QObject {
public:
    enum class Command { toggleMute, boostUp, boostDown, previous, playPause, next, leave };

    // Whether standard input is a terminal that keys can be read from.
    static bool available();

    explicit SingerKeys(std::function<void(Command)> handler, QObject* parent = nullptr);
    ~SingerKeys() override;
    SingerKeys(const SingerKeys&) = delete;
    SingerKeys& operator=(const SingerKeys&) = delete;

    // The command of one key, if it has one.
    static std::optional<Command> commandOf(char key);

private:
    void readKeys();

    std::function<void(Command)> handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
    termios saved_{};
    bool restore_ = false;
};

}  // namespace quaverly
