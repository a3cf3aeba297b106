#include "PulseTestSupport.h"

#include "core/ThreadHandOff.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/volume.h>
#include <pulse/timeval.h>

#include "audio/OutputDevices.h"

namespace quaverly::test {

// An empty value counts as unset. ADD_FAILURE records the failure but does not leave the function,
// so the throw is what keeps a test from going on without its server.
std::string requireEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set: these tests need the private sound server that scripts/test starts "
                      << "(scripts/services/pulseaudio start RUN_DIR prints the variables).";
        throw std::runtime_error("missing test service");
    }
    return value;
}

namespace {

// Runs a program and returns its standard output, or nothing when it fails. Plain fork and exec, so
// that the thread sanitizer follows what happens.
std::optional<std::string> run(const std::vector<std::string>& command) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    // Only the child runs this block. After dup2 its standard output is the pipe, so both original
    // descriptors can go, and argv needs the closing null that execvp looks for.
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. _exit skips the exit handlers and stream buffers copied
        // from the test process, and the nonzero status 127 makes the parent return nothing.
        _exit(127);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the output. The loop ends once each copy of that end is closed, including one inherited by a
    // process the command leaves running.
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    // Waiting comes after reading: a child that writes more than the pipe holds blocks until
    // someone reads, and would never exit if the parent waited first.
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// One short-lived connection per server command, waiting for the command's answer.
template <typename Start>
bool serverCommand(const char* what, Start start) {
    auto connection = PulseConnection::open("Quaverly test control", std::chrono::milliseconds(5000));
    if (!connection) {
        ADD_FAILURE() << what << ": no sound server";
        return false;
    }
    // Declared after the connection, so it is released before the connection is destroyed.
    PulseConnection::Lock lock(*connection);
    const bool done = connection->await(start(*connection), std::chrono::milliseconds(5000));
    EXPECT_TRUE(done) << what;
    return done;
}

// Shared by the commands whose answer carries no data. Its userdata must be the PulseConnection
// that waits.
void signalDone(pa_context*, int, void* connection) { static_cast<PulseConnection*>(connection)->signal(); }

// A libpulse callback is a plain function with one userdata pointer, so the result slot and the
// connection to signal travel together.
struct ModuleLoad {
    PulseConnection* connection;
    std::uint32_t index;
};

}  // namespace

std::uint32_t loadNullSink(const std::string& name, const std::string& properties) {
    // A sink of this name left behind by an aborted run goes first.
    unloadSinkModules(name);
    const std::string arguments = "sink_name=" + name + " rate=48000 format=float32le channels=2 sink_properties=\"" +
                                  properties + "\"";
    // Starts as the invalid index, so a command that never gets an answer fails the check below
    // just as a refused load does.
    ModuleLoad load{nullptr, PA_INVALID_INDEX};
    serverCommand("load-module", [&](PulseConnection& connection) {
        load.connection = &connection;
        return pa_context_load_module(
            connection.context(), "module-null-sink", arguments.c_str(),
            [](pa_context*, std::uint32_t index, void* userdata) {
                auto* self = static_cast<ModuleLoad*>(userdata);
                self->index = index;
                self->connection->signal();
            },
            &load);
    });
    EXPECT_NE(load.index, PA_INVALID_INDEX) << "loading sink " << name;
    return load.index;
}

void unloadSinkModules(const std::string& name) {
    struct Listing {
        PulseConnection* connection;
        // The trailing space ends the name: looking for "out" must not match "sink_name=out2
        // rate=48000". This relies on loadNullSink writing another argument, separated by a space,
        // right after the name.
        std::string needle;
        std::vector<std::uint32_t> modules;
    } listing{nullptr, "sink_name=" + name + " ", {}};
    serverCommand("list modules", [&](PulseConnection& connection) {
        listing.connection = &connection;
        return pa_context_get_module_info_list(
            connection.context(),
            [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
                auto* self = static_cast<Listing*>(userdata);
                // libpulse calls this once per module and a last time with eol set and no info.
                // Only that last call signals, so the list is complete when the wait ends.
                if (eol != 0 || info == nullptr) {
                    self->connection->signal();
                    return;
                }
                if (info->argument != nullptr && std::string(info->argument).find(self->needle) != std::string::npos)
                    self->modules.push_back(info->index);
            },
            &listing);
    });
    // Unloading starts after the listing's connection has closed, since each unload opens one of
    // its own. With no match nothing happens, so calling this for an unknown name is fine.
    for (auto module : listing.modules) unloadModule(module);
}

void unloadModule(std::uint32_t module) {
    serverCommand("unload-module", [&](PulseConnection& connection) {
        return pa_context_unload_module(connection.context(), module, &signalDone, &connection);
    });
}

void setDefaultSink(const std::string& name) {
    serverCommand("set-default-sink", [&](PulseConnection& connection) {
        return pa_context_set_default_sink(connection.context(), name.c_str(), &signalDone, &connection);
    });
}

void setDefaultSource(const std::string& name) {
    serverCommand("set-default-source", [&](PulseConnection& connection) {
        return pa_context_set_default_source(connection.context(), name.c_str(), &signalDone, &connection);
    });
}

// Sets both channels, matching the stereo sinks of loadNullSink. `fraction` is a share of
// PulseAudio's volume scale, where PA_VOLUME_NORM (65536) is full: 0.5 gives 32768. That scale is
// cubic, so this is an amplitude of about 0.125, not 0.5.
void setSinkVolume(const std::string& name, double fraction) {
    pa_cvolume volume;
    pa_cvolume_set(&volume, 2, static_cast<pa_volume_t>(fraction * PA_VOLUME_NORM));
    serverCommand("set-sink-volume", [&](PulseConnection& connection) {
        return pa_context_set_sink_volume_by_name(connection.context(), name.c_str(), &volume, &signalDone,
                                                  &connection);
    });
}

void suspendSink(const std::string& name, bool suspend) {
    serverCommand("suspend-sink", [&](PulseConnection& connection) {
        return pa_context_suspend_sink_by_name(connection.context(), name.c_str(), suspend ? 1 : 0, &signalDone,
                                               &connection);
    });
}

std::optional<std::uint32_t> sinkIndex(const std::string& name) {
    for (const auto& sink : OutputDevices::sinks()) {
        if (sink.name == name) return sink.index;
    }
    return std::nullopt;
}

bool serverIsPipeWire() {
    auto connection = PulseConnection::open("Quaverly test control", std::chrono::milliseconds(5000));
    if (!connection) {
        ADD_FAILURE() << "no sound server";
        return false;
    }
    PulseConnection::Lock lock(*connection);
    return PulseConnection::namesPipeWire(connection->serverName(std::chrono::milliseconds(5000)));
}

SpareServer::SpareServer() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/quaverly-spare-pulse.XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "no temporary directory";
    directory_ = pattern;
    start();
}

SpareServer::~SpareServer() {
    if (frozen_) freeze(false);  // a test that failed while it was frozen
    stop();
    run({"rm", "-rf", directory_});
}

namespace {
// The run's sound server kind (scripts/test names its service script), PulseAudio by default.
std::string soundService() {
    const char* named = std::getenv("QUAVERLY_TEST_SOUND_SERVICE");
    return named != nullptr && *named != '\0' ? std::string(named) : std::string(QUAVERLY_PULSE_SERVICE);
}
}  // namespace

void SpareServer::start() {
    const auto output = run({soundService(), "start", directory_});
    if (!output) {
        ADD_FAILURE() << "the spare sound server did not start";
        return;
    }
    const std::string prefix = "export PULSE_SERVER=";
    std::size_t at = output->find(prefix);
    if (at != std::string::npos) {
        at += prefix.size();
        address_ = output->substr(at, output->find('\n', at) - at);
    }
    EXPECT_FALSE(address_.empty());
}

void SpareServer::stop() { run({soundService(), "stop", directory_}); }

void SpareServer::freeze(bool frozen) {
    // Where the service scripts keep their servers' process IDs: PulseAudio's own PID file, and
    // one file for each of PipeWire's three processes.
    std::vector<std::string> files{directory_ + "/pulseaudio/runtime/pulse/pid"};
    for (const char* process : {"pipewire", "wireplumber", "pipewire-pulse"})
        files.push_back(directory_ + "/pipewire/pids/" + process);
    int signalled = 0;
    for (const auto& file : files) {
        std::ifstream in(file);
        int pid = 0;
        if (in >> pid && pid > 0 && ::kill(pid, frozen ? SIGSTOP : SIGCONT) == 0) ++signalled;
    }
    EXPECT_GT(signalled, 0) << "no process of the spare sound server in " << directory_;
    frozen_ = frozen;
}

// Must run on the thread whose events and timers the condition depends on. The condition is tested
// before the deadline, so one that already holds succeeds even with a zero timeout. It is called
// several times per round and has to tolerate that.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeout.count()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
        if (!condition()) QThread::msleep(1);  // let other threads run between polls
    }
    return true;
}

MonitorRecorder::MonitorRecorder(const std::string& sinkName) {
    connection_ = PulseConnection::open("Quaverly test recorder", std::chrono::milliseconds(2000));
    if (!connection_) {
        ADD_FAILURE() << "no sound server for the recorder";
        return;
    }
    PulseConnection::Lock lock(*connection_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    stream_ = pa_stream_new(connection_->context(), "monitor", &spec, nullptr);
    pa_stream_set_read_callback(stream_, &MonitorRecorder::readable, this);
    // The sound server's thread reads connection_; the lock that orders this is inside libpulse,
    // which ThreadSanitizer does not see.
    handOff(this);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* self) {
            takeOver(self);
            static_cast<MonitorRecorder*>(self)->connection_->signal();
        },
        this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 10 ms: 480 frames of two 4-byte floats, 3840 bytes. Together with
    // PA_STREAM_ADJUST_LATENCY this keeps the recording close behind the sink, where larger
    // default fragments would make waits for frames longer.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    const std::string source = sinkName + ".monitor";
    pa_stream_connect_record(stream_, source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
    pa_stream* stream = stream_;
    // Any state but CREATING ends the wait, so a failed stream is reported by the check below
    // without using up the timeout.
    connection_->waitUntil([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
                           std::chrono::milliseconds(2000));
    EXPECT_EQ(pa_stream_get_state(stream_), PA_STREAM_READY) << "recording " << source;
}

MonitorRecorder::~MonitorRecorder() {
    // Without a connection the constructor returned before creating a stream, so there is nothing
    // to release.
    if (!connection_) return;
    {
        PulseConnection::Lock lock(*connection_);
        // Callbacks are removed under the lock before the stream is let go, so none can reach a
        // recorder that is being destroyed. The inner scope ends the lock before the connection it
        // refers to is reset.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    connection_.reset();
}

void MonitorRecorder::readable(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<MonitorRecorder*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Empties everything that is ready. A peek with zero bytes means an empty buffer, which must
    // not be dropped, so the loop ends there.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        std::lock_guard lock(self->mutex_);
        // Counts floats of both channels. A hole of 80 bytes becomes 20 zeros, or 10 silent
        // frames, which keeps frame positions in step with time.
        const std::size_t count = bytes / sizeof(float);
        if (data == nullptr) {
            self->samples_.insert(self->samples_.end(), count, 0.0f);  // a hole in the recording
        } else {
            const auto* samples = static_cast<const float*>(data);
            self->samples_.insert(self->samples_.end(), samples, samples + count);
        }
        pa_stream_drop(stream);
    }
}

std::size_t MonitorRecorder::frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / 2;
}

std::vector<float> MonitorRecorder::channel(int channel, std::size_t first, std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    const std::size_t total = samples_.size() / 2;
    // The bound cuts off what is not recorded yet: with 1000 frames, first 900 and count 480 give
    // 100 samples, and a start past the end gives none. `channel` must be 0 or 1.
    for (std::size_t frame = first; frame < std::min(total, first + count); ++frame)
        out.push_back(samples_[frame * 2 + static_cast<std::size_t>(channel)]);
    return out;
}

bool MonitorRecorder::waitForFrames(std::size_t first, std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return frames() >= first + count; }, timeout);
}

std::optional<std::size_t> MonitorRecorder::findOnset(std::size_t from, float threshold,
                                                      std::chrono::milliseconds timeout) const {
    std::optional<std::size_t> onset;
    // Kept across polls, so each frame is examined once however long the wait lasts. Only the
    // first channel is looked at.
    std::size_t scanned = from;
    waitFor(
        [&] {
            std::lock_guard lock(mutex_);
            const std::size_t total = samples_.size() / 2;
            for (; scanned < total; ++scanned) {
                if (std::fabs(samples_[scanned * 2]) > threshold) {
                    onset = scanned;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return onset;
}

ToneFeeder::ToneFeeder(std::shared_ptr<VoiceRenderer> renderer, std::uint32_t slot, std::uint64_t epoch,
                       double frequency, double amplitude)
    : renderer_(std::move(renderer)), slot_(slot), epoch_(epoch), frequency_(frequency), amplitude_(amplitude) {
    clock_.start();
    timer_.setTimerType(Qt::PreciseTimer);
    // Shorter than the 5 ms packet, so a late tick delays a packet only a little. feed sends by
    // the clock and not by tick count, so extra ticks send nothing.
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] { feed(); });
    timer_.start();
    feed();
}

ToneFeeder::~ToneFeeder() { stop(); }

void ToneFeeder::stop() { timer_.stop(); }

void ToneFeeder::hold(std::chrono::milliseconds duration) { resumeAt_ = clock_.elapsed() + duration.count(); }

void ToneFeeder::feed() {
    if (clock_.elapsed() < resumeAt_) return;
    // Skips what a hold missed. Held for 100 ms at 100 ms, the feeder has sent packets up to 25;
    // at 200 ms the sequence jumps from 26 to 40 and packets 40 to 45 go out.
    sequence_ = std::max(sequence_, static_cast<std::uint32_t>(clock_.elapsed() / 5));
    // Some packets ahead of real time, as a network burst would arrive: the timeline reaches its
    // target at once, and a busy machine delaying this thread for a few milliseconds (the test's
    // own pacing, not the renderer) does not leave holes in the voice.
    const auto due = static_cast<std::uint32_t>(clock_.elapsed() / 5 + 6);
    while (sequence_ < due) {
        AudioPacket packet;
        packet.epoch = epoch_;
        packet.slot = slot_;
        packet.sequence = sequence_;
        packet.firstSampleIndex = static_cast<std::uint64_t>(sequence_) * 240;
        packet.samples.resize(240);
        for (std::size_t i = 0; i < 240; ++i) {
            // The phase comes from the absolute sample index, so the sine runs on smoothly from
            // packet to packet and is in the right place after a hold.
            const double n = static_cast<double>(packet.firstSampleIndex + i);
            const double value = amplitude_ * std::sin(2 * std::numbers::pi * frequency_ * n / 48000.0) * 32767.0;
            packet.samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
        }
        renderer_->enqueue(std::move(packet));
        ++sequence_;
    }
}

Measurement measure(const std::vector<float>& samples) {
    Measurement m;
    if (samples.empty()) return m;
    std::vector<double> blockRMS;
    // Blocks of 480 samples are 10 ms at 48 kHz, and a shorter rest is left out. The median lets a
    // few silent or loud blocks pass without moving the level. Under 480 samples rms stays 0,
    // while peak and frequency are still measured.
    for (std::size_t start = 0; start + 480 <= samples.size(); start += 480) {
        double sum = 0;
        for (std::size_t i = start; i < start + 480; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        blockRMS.push_back(std::sqrt(sum / 480));
    }
    if (!blockRMS.empty()) {
        std::nth_element(blockRMS.begin(), blockRMS.begin() + static_cast<long>(blockRMS.size() / 2), blockRMS.end());
        m.rms = blockRMS[blockRMS.size() / 2];
    }
    for (float s : samples) m.peak = std::max(m.peak, static_cast<double>(std::fabs(s)));
    // Frequency from the cycles themselves: the mean period of the rising zero crossings, leaving
    // out cycles broken by a gap (a concealed packet or a one-frame hole on a loaded machine
    // stretches one cycle by 2 % at 1 kHz), so a momentary dropout does not read as a wrong pitch.
    // Steering changes a period by 0.4 % at most and stays in. The level above is already robust.
    std::vector<double> periods;
    std::optional<double> previous;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Places the crossing between the two samples by linear interpolation: -0.25 at 99 and
            // 0.75 at 100 give 99.25. The divisor cannot be zero, as the first is negative and the
            // second is not.
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (previous) periods.push_back(at - *previous);
            previous = at;
        }
    }
    if (!periods.empty()) {
        std::vector<double> sorted = periods;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        const double median = sorted[sorted.size() / 2];
        double sum = 0;
        int kept = 0;
        for (double p : periods)
            if (std::fabs(p - median) <= 0.015 * median) {
                sum += p;
                ++kept;
            }
        if (kept > 0 && sum > 0) m.frequency = 48000.0 * kept / sum;
    }
    return m;
}

}  // namespace quaverly::test
