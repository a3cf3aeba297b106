#pragma once
// One connection to the sound server: a threaded main loop running its own thread and a context on
// it. Calls into the server happen under `Lock`; the server's callbacks run on the loop's thread with
// the lock already held. Waiting helpers give every wait a deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

namespace quaverly {

class PulseConnection {
public:
    // How sound reaches the server. Shared memory suits large transfers, but the server then
    // hands back every block it has played in a message of its own: for a stream fed 5 ms at a
    // time that is a second wake-up of the loop's thread each period. A copy through the socket
    // costs 2 kB a period and rides on the message that carries the request.
    enum class Transfer { sharedMemory, copied };

    // Nothing when no server answers within `timeout`. Never autospawns a server.
    static std::unique_ptr<PulseConnection> open(const char* clientName, std::chrono::milliseconds timeout,
                                                 Transfer transfer = Transfer::sharedMemory);
    // Ends the loop's thread: no callback of this connection runs after it returns.
    // Contract: not called on the loop's thread, and without the lock held.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    bool isInLoopThread() const;

    // With the lock held, outside the loop's thread: waits until `done()` holds or the timeout
    // passes; true when `done()` holds. Callbacks that change what `done()` looks at must call
    // `signal()`.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // With the lock held: waits for an operation whose callback calls `signal()`, then releases it.
    // False (the operation cancelled) when it did not finish in time.
    bool await(pa_operation* operation, std::chrono::milliseconds timeout);
    void signal();

    // With the lock held, outside the loop's thread: what the server says of itself, or nothing
    // when it does not answer within the timeout.
    struct ServerInfo {
        // As it gives it: "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)" from PipeWire's
        // PulseAudio server.
        std::string name;
        std::optional<std::string> defaultSink;
    };
    std::optional<ServerInfo> serverInfo(std::chrono::milliseconds timeout);
    // The server's name; empty when it does not answer.
    std::string serverName(std::chrono::milliseconds timeout) {
        auto info = serverInfo(timeout);
        return info ? std::move(info->name) : std::string();
    }
    // Whether a server of that name is PipeWire's.
    static bool namesPipeWire(std::string_view serverName) { return serverName.find("PipeWire") != std::string_view::npos; }

    // Called on the loop's thread, with the lock held, once the context fails or ends after it was
    // ready (for example when the server goes away). Set it under the lock.
    std::function<void()> onFailure;

private:
    PulseConnection() = default;
    static void contextStateChanged(pa_context* context, void* self);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    bool reportedFailure_ = false;
};

}  // namespace quaverly
