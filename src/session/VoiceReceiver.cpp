#include "session/VoiceReceiver.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/AudioPacket.h"
#include "core/Contract.h"
#include "dispatch/FloatMode.h"
#include "dispatch/RealtimeKit.h"
#include "dispatch/RealtimePriority.h"
#include "transport/DatagramBatch.h"
#include "transport/DatagramPort.h"
#include "transport/DtlsReceiver.h"

namespace quaverly {

namespace {
constexpr std::uint64_t wakeKey = 0;  // channel IDs start at 1

void raiseEvent(int eventDescriptor) noexcept {
    const std::uint64_t one = 1;
    // A full counter (never, at 2^64 - 2) would already wake the reader: nothing to do on failure.
    [[maybe_unused]] const auto written = ::write(eventDescriptor, &one, sizeof one);
}

void lowerEvent(int eventDescriptor) noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto taken = ::read(eventDescriptor, &count, sizeof count);
}
}  // namespace

struct VoiceReceiver::Channel {
    std::uint64_t id = 0;
    Uuid peer;
    std::uint32_t slot = 0;
    std::unique_ptr<DtlsReceiver> receiver;
    std::shared_ptr<Gate> gate;
};


VoiceReceiver::VoiceReceiver(QObject* context) : batch_(std::make_unique<DatagramBatch>()) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    events_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    QUAVERLY_REQUIRE(epoll_ >= 0 && wake_ >= 0 && events_ >= 0, "an epoll instance and two eventfds");
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = wakeKey;
    QUAVERLY_REQUIRE(::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) == 0, "the wake-up descriptor is watched");

    eventsReadable_ = new QSocketNotifier(events_, QSocketNotifier::Read, context);
    QObject::connect(eventsReadable_, &QSocketNotifier::activated, eventsReadable_, [this] { takeEvents(); });
    thread_ = std::thread([this] { run(); });
}

VoiceReceiver::~VoiceReceiver() {
    send(Command{Command::Kind::stop});
    thread_.join();
    delete eventsReadable_;
    // The thread has ended (joined): what it held, what it handed back and what it never took are
    // all this thread's now, and released here.
    onChannelEnded = nullptr;
    onPriority = nullptr;
    while (const Event* event = eventQueue_.front()) {
        if (event->channel) release(event->channel);
        eventQueue_.pop();
    }
    while (const Command* command = commands_.front()) {
        if (command->kind == Command::Kind::add) release(command->channel);
        commands_.pop();
    }
    for (Channel*& channel : channels_) {
        if (channel) release(channel);
        channel = nullptr;
    }
    retiring_.clear();
    ::close(epoll_);
    ::close(wake_);
    ::close(events_);
}

// MARK: host thread

void VoiceReceiver::send(const Command& command) {
    // Bounded by construction (see queueCapacity): a full queue is a broken contract.
    QUAVERLY_REQUIRE(commands_.tryPush(command), "the voice receive thread's command queue has room");
    raiseEvent(wake_);
}

bool VoiceReceiver::add(std::uint64_t id, const Uuid& peer, std::uint32_t slot, std::unique_ptr<DtlsReceiver> receiver,
                        std::shared_ptr<Gate> gate) {
    QUAVERLY_REQUIRE(id != wakeKey && receiver && gate, "a channel ID, a receiver and a gate");
    if (channelsInUse_ >= maximumChannels) return false;
    auto* channel = new Channel{id, peer, slot, std::move(receiver), std::move(gate)};
    ++channelsInUse_;
    send(Command{Command::Kind::add, channel, id});
    return true;
}

void VoiceReceiver::remove(std::uint64_t id) {
    send(Command{Command::Kind::remove, nullptr, id});
}

void VoiceReceiver::setSink(std::shared_ptr<VoiceSink> sink) {
    if (retiring_.size() >= maximumSinkSwaps) {
        waitingSink_ = std::move(sink);  // sent once the receive thread lets go of an older one
        return;
    }
    waitingSink_.reset();
    VoiceSink* raw = sink.get();
    retiring_.push_back(std::move(sink_));
    sink_ = std::move(sink);
    send(Command{Command::Kind::sink, nullptr, 0, raw});
}

void VoiceReceiver::release(Channel* channel) {
    delete channel;  // the receiver says goodbye to the peer and closes its socket here
    --channelsInUse_;
}

void VoiceReceiver::takeEvents() {
    lowerEvent(events_);
    while (const Event* front = eventQueue_.front()) {
        const Event event = *front;
        eventQueue_.pop();
        switch (event.kind) {
        case Event::Kind::returned:
            release(event.channel);
            break;
        case Event::Kind::ended: {
            const Uuid peer = event.channel->peer;
            const std::uint64_t id = event.channel->id;
            release(event.channel);
            if (onChannelEnded) onChannelEnded(peer, id);
            break;
        }
        case Event::Kind::sinkReleased:
            // Sink commands are taken in order: the oldest one sent away is the one let go of.
            if (!retiring_.empty()) retiring_.pop_front();
            if (waitingSink_) setSink(std::move(*waitingSink_));
            break;
        case Event::Kind::priority:
            if (onPriority) onPriority(event.priority);
            break;
        }
    }
}

// MARK: receive thread

void VoiceReceiver::run() noexcept {
    pthread_setname_np(pthread_self(), "quaverly.voice");
    flushDenormalsToZero();
    threadID_.store(long(gettid()), std::memory_order_release);
    report(Event{Event::Kind::priority, nullptr, raisePriority()});

    std::array<epoll_event, maximumChannels + 1> ready{};
    for (;;) {
        const int count = ::epoll_wait(epoll_, ready.data(), int(ready.size()), -1);
        if (count < 0 && errno != EINTR) return;  // cannot happen with a valid epoll descriptor
        // Commands first: a channel removed or a sink replaced counts from this wake-up on.
        if (!takeCommands()) return;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = ready[std::size_t(i)].data.u64;
            if (key == wakeKey) {
                lowerEvent(wake_);
                continue;
            }
            // A channel removed by the commands just taken is no longer in the table: its entry
            // in this wake-up's list is stale and skipped.
            for (Channel* channel : channels_)
                if (channel && channel->id == key) {
                    read(*channel);
                    break;
                }
        }
    }
}

VoiceReceiver::Priority VoiceReceiver::raisePriority() noexcept {
    sched_param parameters{};
    parameters.sched_priority = RealtimePriority::voiceReceive;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0) return Priority::scheduler;
    // A desktop user may not set it; the system's service may grant it. Before any channel is
    // read, so that its round trip delays nobody's voice.
    if (RealtimeKit::makeThreadRealtime(long(gettid()), RealtimePriority::voiceReceive)) return Priority::realtimeKit;
    return Priority::normal;
}

bool VoiceReceiver::takeCommands() noexcept {
    while (const Command* front = commands_.front()) {
        const Command command = *front;
        commands_.pop();
        switch (command.kind) {
        case Command::Kind::stop:
            return false;
        case Command::Kind::add: {
            Channel* channel = command.channel;
            epoll_event watch{};
            watch.events = EPOLLIN;
            watch.data.u64 = channel->id;
            auto free = std::find(channels_.begin(), channels_.end(), nullptr);
            // The host keeps at most maximumChannels in use, so there is room.
            if (free == channels_.end() ||
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, channel->receiver->descriptor(), &watch) != 0) {
                report(Event{Event::Kind::ended, channel});
                break;
            }
            *free = channel;
            break;
        }
        case Command::Kind::remove:
            for (Channel* channel : channels_)
                if (channel && channel->id == command.id) {
                    end(*channel, Event::Kind::returned);
                    break;
                }
            break;
        case Command::Kind::sink:
            currentSink_ = command.sink;
            report(Event{Event::Kind::sinkReleased});
            break;
        }
    }
    return true;
}

void VoiceReceiver::read(Channel& channel) noexcept {
    DatagramBatch& batch = *batch_;
    const int descriptor = channel.receiver->descriptor();
    int taken = 0;
    while (taken < maximumPerWakeUp) {
        const int got = batch.receive(descriptor);
        if (got <= 0) return;  // drained (an error shows again on the next wake-up)
        channel.gate->datagramsRead.fetch_add(std::uint64_t(got), std::memory_order_relaxed);
        for (int i = 0; i < got; ++i) {
            if (batch.isTruncated(i)) continue;
            // Queued before the socket was connected to the peer: somebody else's.
            if (!channel.receiver->isFromPeer(batch.source(i))) continue;
            std::span<const std::uint8_t> plain;
            switch (channel.receiver->open(batch.datagram(i), plain)) {
            case DtlsReceiver::Outcome::datagram:
                accept(channel, plain.data(), plain.size());
                break;
            case DtlsReceiver::Outcome::nothing:
                break;
            case DtlsReceiver::Outcome::closed:
            case DtlsReceiver::Outcome::failed:
                end(channel, Event::Kind::ended);
                return;
            }
        }
        taken += got;
        if (unsigned(got) < DatagramBatch::size) return;
    }
}

void VoiceReceiver::accept(Channel& channel, const std::uint8_t* data, std::size_t size) noexcept {
    // An empty datagram (a device's hello on a fresh channel) and anything that is not a packet
    // are dropped; oversized ones are not even decoded.
    if (size > AudioPacket::maximumDatagramSize) return;
    if (!VoicePacket::decode(std::span<const std::uint8_t>(data, size), packet_)) return;
    const std::uint64_t epoch = channel.gate->acceptedEpoch.load(std::memory_order_acquire);
    if (epoch == 0 || packet_.slot != channel.slot || packet_.epoch != epoch) return;
    channel.gate->packets.fetch_add(1, std::memory_order_relaxed);
    if (currentSink_) currentSink_->deliver(packet_);
}

void VoiceReceiver::end(Channel& channel, Event::Kind kind) noexcept {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, channel.receiver->descriptor(), nullptr);
    for (Channel*& entry : channels_)
        if (entry == &channel) entry = nullptr;
    report(Event{kind, &channel});
}

void VoiceReceiver::report(const Event& event) noexcept {
    // Bounded by construction (see queueCapacity), so there is always room.
    if (eventQueue_.tryPush(event)) raiseEvent(events_);
}

}  // namespace quaverly
