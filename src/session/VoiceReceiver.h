#pragma once
// The room's voice sockets, read on a thread of their own ("quaverly.voice", real-time where
// permitted) and never on the host thread, which polls every control socket and runs everything
// else. Each admitted singer's established DTLS channel is handed over here (DtlsReceiver: its UDP
// socket, connected to the singer alone, and its DTLS state). The thread waits on all of them at
// once (epoll), reads in batches (recvmmsg), decrypts, decodes into storage of its own, checks the
// packet against the singer's slot and accepted epoch, counts it and gives it to the sink, all
// without a lock and without waiting on the host thread.
//
// Ownership and threads: made, used and destroyed on the host thread, which alone sends commands
// (add, remove, a new sink) through a lock-free queue and an eventfd. What the receive thread hands
// back (a channel it stopped reading, one whose peer closed, a sink it let go of, the priority it
// got) comes through a second such queue and is handled on the host thread, where channels and
// sinks are released: nothing is freed on the receive thread, and a channel's socket is closed
// only after the receive thread stopped watching it.
#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/SpscQueue.h"
#include "core/Uuid.h"
#include "core/VoicePacket.h"
#include "session/VoiceSink.h"

class QSocketNotifier;

namespace quaverly {

class DatagramBatch;

class DtlsReceiver;

class VoiceReceiver {
public:
    // What the host thread and the receive thread share about one singer's channel.
    struct Gate {
        // Host thread writes: the epoch whose packets are delivered, 0 while muted or once the
        // singer is gone. Read for every packet, so a change holds from the next packet on.
        std::atomic<std::uint64_t> acceptedEpoch{0};
        // Receive thread writes, any thread reads.
        std::atomic<std::uint64_t> packets{0};        // passed every check
        std::atomic<std::uint64_t> datagramsRead{0};  // taken from the socket, whoever sent them
    };

    enum class Priority { scheduler, realtimeKit, normal };

    // Channels read at once, those on their way in and out included.
    static constexpr std::size_t maximumChannels = 16;
    // Datagrams one channel may take per wake-up before the others get their turn.
    static constexpr int maximumPerWakeUp = 64;

    // Host thread (`context` lives there): starts the receive thread.
    explicit VoiceReceiver(QObject* context);
    // Host thread: ends the receive thread and waits for it, then releases every channel and sink
    // here.
    ~VoiceReceiver();
    VoiceReceiver(const VoiceReceiver&) = delete;
    VoiceReceiver& operator=(const VoiceReceiver&) = delete;

    // Host thread. Starts reading `receiver` for singer `peer` in `slot`, delivering what `gate`
    // admits. False when too many channels are in use: the receiver is released at once.
    bool add(std::uint64_t channel, const Uuid& peer, std::uint32_t slot, std::unique_ptr<DtlsReceiver> receiver,
             std::shared_ptr<Gate> gate);
    // Host thread. Stops reading the channel; it comes back and is released here, with a goodbye
    // to the peer. Nothing for a channel that already ended.
    void remove(std::uint64_t channel);
    // Host thread. From the receive thread's next wake-up on, packets go to `sink` (null: nowhere);
    // the previous sink is released here once the receive thread has let go of it.
    void setSink(std::shared_ptr<VoiceSink> sink);

    // Host thread: the peer of a channel closed it (its close alert) or its DTLS engine failed;
    // the channel has been released.
    std::function<void(const Uuid& peer, std::uint64_t channel)> onChannelEnded;
    // Host thread, once: how the receive thread is scheduled.
    std::function<void(Priority)> onPriority;

    // The receive thread's kernel ID once it runs (0 before), for tests and measurements.
    long threadID() const { return threadID_.load(std::memory_order_acquire); }

private:
    struct Channel;
    struct Command {
        enum class Kind : std::uint8_t { add, remove, sink, stop };
        Kind kind = Kind::stop;
        Channel* channel = nullptr;
        std::uint64_t id = 0;
        VoiceSink* sink = nullptr;
    };
    struct Event {
        enum class Kind : std::uint8_t { returned, ended, sinkReleased, priority };
        Kind kind = Kind::returned;
        Channel* channel = nullptr;
        Priority priority = Priority::normal;
    };
    // Bounded by construction: at most maximumChannels channels and maximumSinkSwaps sink changes
    // are on their way at any time (more sink changes wait on the host thread), each one command in
    // and at most one event out.
    static constexpr std::size_t maximumSinkSwaps = 16;
    static constexpr std::size_t queueCapacity = 128;

    // Host thread.
    void send(const Command& command);
    void takeEvents();
    void release(Channel* channel);

    // Receive thread.
    void run() noexcept;
    Priority raisePriority() noexcept;
    bool takeCommands() noexcept;
    void read(Channel& channel) noexcept;
    void accept(Channel& channel, const std::uint8_t* data, std::size_t size) noexcept;
    void end(Channel& channel, Event::Kind kind) noexcept;
    void report(const Event& event) noexcept;

    int epoll_ = -1;
    int wake_ = -1;     // eventfd: commands are waiting
    int events_ = -1;   // eventfd: events are waiting
    QSocketNotifier* eventsReadable_ = nullptr;
    SpscQueue<Command, queueCapacity> commands_;
    SpscQueue<Event, queueCapacity> eventQueue_;
    std::atomic<long> threadID_{0};

    // Host thread.
    std::size_t channelsInUse_ = 0;
    std::shared_ptr<VoiceSink> sink_;                      // the latest given
    std::deque<std::shared_ptr<VoiceSink>> retiring_;      // sent away, not yet let go of
    std::optional<std::shared_ptr<VoiceSink>> waitingSink_;  // too many swaps on their way

    // Receive thread (the host thread after the join).
    std::array<Channel*, maximumChannels> channels_{};
    VoiceSink* currentSink_ = nullptr;
    std::unique_ptr<DatagramBatch> batch_;
    VoicePacket packet_;

    std::thread thread_;
};

}  // namespace quaverly
