#pragma once
// Calls back on the main thread whenever an output device appears or vanishes, or the default output
// changes. While the sound server cannot be reached it keeps trying every two seconds, and it calls
// back when the server is lost and when it is reached again (the device list changed both times).
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/OutputDevices.h"

class QTimer;

namespace quaverly {
class PulseConnection;
class TaskInbox;
}

namespace quaverly::OutputDevices {

class Watcher {
public:
    // Contract: made on the application's main thread, with the application object alive.
    explicit Watcher(std::function<void()> callback);
    // No callback runs once this returns. Main thread only.
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Whether the server is reached and watched right now.
    bool isWatching() const { return connection_ != nullptr; }

private:
    struct Shared;
    struct Listener;

    void connect();
    void disconnect();
    void connectionLost(std::uint64_t generation);

    std::shared_ptr<Shared> shared_;
    TaskInbox* mainThread_;  // where the connection thread's reports run; deleted later by its thread
    std::unique_ptr<QTimer> retry_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<PulseConnection> connection_;  // ends before the listener it calls into
    std::uint64_t generation_ = 0;
};

}  // namespace quaverly::OutputDevices
