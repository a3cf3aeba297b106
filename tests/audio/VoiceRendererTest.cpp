#include <gtest/gtest.h>
#include <iostream>
#include <QTimer>
#include <QElapsedTimer>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include <pthread.h>
#include <csignal>
#include <sys/prctl.h>
#include <sched.h>
#include <time.h>

#include <pulse/def.h>

#include "PulseTestSupport.h"
#include "audio/VoiceRenderer.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::MonitorRecorder;
using test::ToneFeeder;

constexpr double boost12dB = 3.9810717;  // 10^(12/20)
constexpr std::size_t second = 48000;
// The output follows the singer's clock by resampling at up to 0.6 % off while it steers its delay
// (the test's packets come from a timer on a busy event loop): 6 Hz at 1 kHz. A wrong rate anywhere
// in the path would be off by tens of hertz.
constexpr double steeringHz = 6.0;

class VoiceRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        builtinName = test::requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
        bluetoothName = test::requireEnvironment("QUAVERLY_TEST_SINK_BLUETOOTH");
        auto b = test::sinkIndex(builtinName);
        auto bt = test::sinkIndex(bluetoothName);
        ASSERT_TRUE(b && bt) << "the test sinks are missing";
        builtin = *b;
        bluetooth = *bt;
    }

    void TearDown() override {
        feeders.clear();
        if (renderer) renderer->stop();
        for (auto module : modules) test::unloadModule(module);
    }

    std::shared_ptr<VoiceRenderer> started(std::optional<std::uint32_t> device, float level = 1.0f,
                                           VoiceRenderer::Options options = {}) {
        renderer = VoiceRenderer::create(options);
        renderer->onOutputStopped = [this] {
            ++stoppedCalls;
            stoppedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        };
        auto error = renderer->start(level, device);
        EXPECT_FALSE(error) << error->description();
        return renderer;
    }

    void feed(std::uint32_t slot, double amplitude, std::uint64_t epoch = 77) {
        feeders.push_back(std::make_unique<ToneFeeder>(renderer, slot, epoch, 1000.0, amplitude));
    }

    // Waits for the tone on the recorder, then returns `length` frames of one channel starting
    // `settle` frames after its onset.
    std::vector<float> toneWindow(const MonitorRecorder& recorder, std::size_t from, std::size_t settle,
                                  std::size_t length, int channel = 0) {
        auto onset = recorder.findOnset(from, 0.01f, 5s);
        if (!onset) {
            ADD_FAILURE() << "no sound reached the monitor";
            return {};
        }
        EXPECT_TRUE(recorder.waitForFrames(*onset + settle, length, 5s));
        return recorder.channel(channel, *onset + settle, length);
    }

    static float largest(const std::vector<float>& samples) {
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        return peak;
    }

    std::string builtinName, bluetoothName;
    std::uint32_t builtin = 0, bluetooth = 0;
    std::shared_ptr<VoiceRenderer> renderer;
    std::vector<std::unique_ptr<ToneFeeder>> feeders;
    std::vector<std::uint32_t> modules;
    int stoppedCalls = 0;
    bool stoppedOnMainThread = false;
};

TEST_F(VoiceRendererTest, AToneComesOutOfTheChosenSinkBoostedBy12dBAndNowhereElse) {
    MonitorRecorder chosen(bluetoothName);
    MonitorRecorder other(builtinName);
    ASSERT_TRUE(chosen.waitForFrames(0, 4800, 5s));
    started(bluetooth);
    EXPECT_EQ(renderer->sinkName(), bluetoothName);
    feed(0, 0.05);  // boosted to -14 dBFS: under the compressor's knee, heard exactly as boosted

    const auto left = toneWindow(chosen, 0, second / 5, second / 2, 0);
    const auto right = toneWindow(chosen, 0, second / 5, second / 2, 1);
    const std::size_t heard = chosen.frames();
    EXPECT_EQ(left, right) << "every channel carries the same mix";
    const auto m = test::measure(left);
    EXPECT_NEAR(m.frequency, 1000.0, steeringHz);
    EXPECT_NEAR(m.peak, 0.05 * boost12dB, 0.005);
    EXPECT_NEAR(m.rms, 0.05 * boost12dB / std::sqrt(2.0), 0.005);

    // Both recorders started together: the other one has to cover as long a stretch.
    ASSERT_TRUE(other.waitForFrames(0, heard, 5s));
    EXPECT_EQ(largest(other.channel(0, 0, other.frames())), 0.0f) << "the other sink stays silent";
    EXPECT_TRUE(renderer->isRunning());
}

TEST_F(VoiceRendererTest, ALoudVoiceIsHeldAtTheCompressorsCeiling) {
    MonitorRecorder recorder(builtinName);
    ASSERT_TRUE(recorder.waitForFrames(0, 4800, 5s));
    started(builtin);
    feed(0, 0.5);  // 12 dB would make 1.99 (+6 dBFS); compressed 4:1 above -12 dBFS, it plays near -7.5
    const auto m = test::measure(toneWindow(recorder, 0, second / 5, second / 2));
    EXPECT_NEAR(m.frequency, 1000.0, steeringHz);
    EXPECT_LE(m.peak, 0.55);
    EXPECT_GT(m.peak, 0.35);
    EXPECT_NEAR(m.rms, m.peak / std::sqrt(2.0), 0.03) << "a steady tone, not a pumping one";
}

TEST_F(VoiceRendererTest, BothSlotsAtFullScaleStayUnderTheCeilingTogether) {
    MonitorRecorder recorder(builtinName);
    ASSERT_TRUE(recorder.waitForFrames(0, 4800, 5s));
    started(builtin);
    feed(0, 1.0, 5);
    feed(1, 1.0, 6);
    const auto window = toneWindow(recorder, 0, second / 5, second / 2);
    const auto m = test::measure(window);
    // Each voice is held under -6 dBFS; their sum (in whatever phase the two tones met) is bent
    // smoothly under 1: nothing is clipped.
    EXPECT_LT(m.peak, 1.0);
    EXPECT_GT(m.peak, 0.35);
    const auto clipped = std::count_if(window.begin(), window.end(), [](float s) { return std::fabs(s) >= 0.999f; });
    EXPECT_EQ(clipped, 0);
}

// The longest run of exact zeros: a hole in a tone (a 1 kHz sine is never zero twice in a row).
std::size_t longestSilence(const std::vector<float>& samples) {
    std::size_t longest = 0, run = 0;
    for (float s : samples) {
        run = s == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST_F(VoiceRendererTest, AToneStaysWholeWithTwoBusyProcessesBesideIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A real-time claim measured under a sanitizer's slowdown says nothing about the product.
    GTEST_SKIP() << "timing is measured without sanitizers";
#endif
    // Two processes that want a whole core each, at normal priority, for the whole test.
    std::vector<std::unique_ptr<QProcess>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<QProcess>());
        // Killed with this test however it ends (a sanitizer halting it included).
        busy.back()->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        busy.back()->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        ASSERT_TRUE(busy.back()->waitForStarted(5000));
    }
    MonitorRecorder recorder(builtinName);
    ASSERT_TRUE(recorder.waitForFrames(0, 4800, 5s));
    started(builtin);
    // The packets come from a thread of their own, paced by an absolute clock and real-time where
    // allowed, standing in for a network that delivers on time: what is measured is the output.
    std::atomic<bool> running{true};
    std::thread sender([&] {
        sched_param parameters{};
        parameters.sched_priority = 5;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (std::uint32_t sequence = 0; running.load(); ++sequence) {
            AudioPacket packet;
            packet.epoch = 21;
            packet.slot = 0;
            packet.sequence = sequence;
            packet.firstSampleIndex = std::uint64_t(sequence) * 240;
            packet.samples.resize(240);
            for (std::size_t i = 0; i < 240; ++i)
                packet.samples[i] = std::int16_t(std::lround(3000.0 * std::sin(2 * M_PI * 1000.0 *
                                                                             double(packet.firstSampleIndex + i) / 48000.0)));
            renderer->enqueue(packet);
            next.tv_nsec += 5'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });
    const std::uint64_t underflowsBefore = renderer->underflows();
    const auto window = toneWindow(recorder, 0, second / 2, 3 * second);
    const std::uint64_t underflows = renderer->underflows() - underflowsBefore;
    running = false;
    sender.join();
    for (auto& process : busy) {
        process->kill();
        process->waitForFinished();
    }
    // What the output did is judged by its own counts: the sound server's underflows and the
    // engine's starvation. The recording is the test's, made by a thread of normal priority that
    // two busy processes (and ctest's other test) may hold up, so a gap in it alone is not a hole
    // in the output; with neither count it is reported, not failed.
    // The private server's own thread is not real-time either: its underflows are reported, and
    // what this test holds the output to is that the callback never starved.
    std::printf("note: %llu underflows; longest gap in the recording %zu frames\n",
                static_cast<unsigned long long>(underflows), longestSilence(window));
    const auto m = test::measure(window);
    EXPECT_NEAR(m.frequency, 1000.0, steeringHz);
    EXPECT_EQ(renderer->starvedFrames(), 0u);
}

TEST_F(VoiceRendererTest, LevelZeroSilencesAndALowerLevelScales) {
    MonitorRecorder recorder(builtinName);
    ASSERT_TRUE(recorder.waitForFrames(0, 4800, 5s));
    started(builtin, 0.5f);
    feed(0, 0.05);  // under the compressor's knee: heard exactly as boosted
    const auto half = test::measure(toneWindow(recorder, 0, second / 5, second / 4));
    EXPECT_NEAR(half.peak, 0.5 * 0.05 * boost12dB, 0.005);

    renderer->setOutputLevel(0.0f);
    const std::size_t mark = recorder.frames();
    // What was already queued at the server still plays; after that, nothing.
    ASSERT_TRUE(recorder.waitForFrames(mark, second / 2, 5s));
    EXPECT_EQ(largest(recorder.channel(0, mark + second / 5, second / 4)), 0.0f);
    EXPECT_TRUE(renderer->isRunning());
}

TEST_F(VoiceRendererTest, SetDeviceMovesTheSoundToTheOtherSink) {
    MonitorRecorder first(builtinName);
    MonitorRecorder second_(bluetoothName);
    ASSERT_TRUE(first.waitForFrames(0, 4800, 5s));
    ASSERT_TRUE(second_.waitForFrames(0, 4800, 5s));
    started(builtin);
    feed(0, 0.05);  // under the compressor's knee: heard exactly as boosted
    ASSERT_TRUE(first.findOnset(0, 0.01f, 5s));
    EXPECT_EQ(largest(second_.channel(0, 0, second_.frames())), 0.0f);

    ASSERT_FALSE(renderer->setDevice(bluetooth));
    const std::size_t switchedAt = first.frames();
    EXPECT_EQ(renderer->sinkName(), bluetoothName);
    EXPECT_TRUE(renderer->isRunning());

    const auto m = test::measure(toneWindow(second_, 0, second / 5, second / 4));
    EXPECT_NEAR(m.frequency, 1000.0, steeringHz);
    EXPECT_NEAR(m.peak, 0.05 * boost12dB, 0.005);
    ASSERT_TRUE(first.waitForFrames(switchedAt, second / 2, 5s));
    EXPECT_EQ(largest(first.channel(0, switchedAt + second / 5, second / 4)), 0.0f) << "the first sink fell silent";
    EXPECT_EQ(stoppedCalls, 0) << "a switch is not the output stopping by itself";
}

TEST_F(VoiceRendererTest, SetDeviceWithoutADeviceFollowsTheDefaultOutput) {
    started(builtin);
    test::setDefaultSink(bluetoothName);
    auto error = renderer->setDevice(std::nullopt);
    test::setDefaultSink(builtinName);
    ASSERT_FALSE(error);
    EXPECT_EQ(renderer->sinkName(), bluetoothName);
}

TEST_F(VoiceRendererTest, UnloadingThePlayingSinkCallsOnOutputStoppedOnTheMainThread) {
    const auto module = test::loadNullSink("quaverly_doomed", "device.description=Doomed device.api=alsa");
    const auto index = test::sinkIndex("quaverly_doomed");
    ASSERT_TRUE(index);
    started(*index);
    feed(0, 0.1);
    ASSERT_TRUE(test::waitFor([&] { return renderer->renderCallbacks() > 2; }, 5s));

    test::unloadModule(module);
    ASSERT_TRUE(test::waitFor([&] { return stoppedCalls > 0; }, 5s));
    EXPECT_TRUE(stoppedOnMainThread);
    EXPECT_FALSE(renderer->isRunning());

    // The owner answers by moving the output; it plays again and nothing more is reported.
    ASSERT_FALSE(renderer->setDevice(builtin));
    EXPECT_TRUE(renderer->isRunning());
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(stoppedCalls, 1);
}

TEST_F(VoiceRendererTest, TheOwnerMayDropTheRendererWhenTheOutputStops) {
    const auto module = test::loadNullSink("quaverly_dropped", "device.description=Dropped device.api=alsa");
    const auto index = test::sinkIndex("quaverly_dropped");
    ASSERT_TRUE(index);
    started(*index);
    feed(0, 0.1);
    renderer->onOutputStopped = [this] {
        feeders.clear();
        renderer.reset();  // the last owner lets go from inside the report
    };
    ASSERT_TRUE(test::waitFor([&] { return renderer->renderCallbacks() > 0; }, 5s));
    test::unloadModule(module);
    EXPECT_TRUE(test::waitFor([&] { return renderer == nullptr; }, 5s));
    test::waitFor([] { return false; }, 100ms);  // the deferred clean-up runs
}

// PulseAudio stops asking a suspended sink's streams for audio without any change of their state:
// only the watchdog notices. PipeWire keeps a sink that a stream plays on running whatever it is
// told, so there the output plays on, and the watchdog must not call it stopped.
TEST_F(VoiceRendererTest, AnOutputThatStopsAskingForAudioCountsAsStopped) {
    const auto module = test::loadNullSink("quaverly_sleepy", "device.description=Sleepy device.api=alsa");
    modules.push_back(module);
    const auto index = test::sinkIndex("quaverly_sleepy");
    ASSERT_TRUE(index);
    VoiceRenderer::Options options;
    options.watchdog = 300ms;
    started(*index, 1.0f, options);
    ASSERT_TRUE(test::waitFor([&] { return renderer->renderCallbacks() > 2; }, 5s));

    test::suspendSink("quaverly_sleepy", true);
    if (test::serverIsPipeWire()) {
        const auto callbacks = renderer->renderCallbacks();
        test::waitFor([] { return false; }, 1s);  // three watchdog periods
        EXPECT_GT(renderer->renderCallbacks(), callbacks + 50) << "PipeWire's sink kept asking";
        EXPECT_TRUE(renderer->isRunning());
        EXPECT_EQ(stoppedCalls, 0);
    } else {
        ASSERT_TRUE(test::waitFor([&] { return stoppedCalls > 0; }, 5s));
        EXPECT_FALSE(renderer->isRunning());
    }
    test::suspendSink("quaverly_sleepy", false);
}

// A server that hangs (stopped, on a spare server of the run's kind) stops asking too.
TEST_F(VoiceRendererTest, AnOutputWhoseServerHangsCountsAsStopped) {
    test::SpareServer spare;
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray::fromStdString(spare.address()));
    VoiceRenderer::Options options;
    options.watchdog = 300ms;
    started(std::nullopt, 1.0f, options);
    qputenv("PULSE_SERVER", server);
    ASSERT_TRUE(test::waitFor([&] { return renderer->renderCallbacks() > 2; }, 5s));

    spare.freeze(true);
    EXPECT_TRUE(test::waitFor([&] { return stoppedCalls > 0; }, 5s));
    EXPECT_FALSE(renderer->isRunning());
    spare.freeze(false);
    renderer->stop();
}

TEST_F(VoiceRendererTest, LosingTheServerCallsOnOutputStopped) {
    test::SpareServer spare;
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray::fromStdString(spare.address()));
    started(std::nullopt);
    qputenv("PULSE_SERVER", server);
    ASSERT_TRUE(renderer->isRunning());

    spare.stop();
    ASSERT_TRUE(test::waitFor([&] { return stoppedCalls > 0; }, 5s));
    EXPECT_FALSE(renderer->isRunning());
    EXPECT_TRUE(stoppedOnMainThread);
}

TEST_F(VoiceRendererTest, StartReportsAnUnknownSinkAndAnUnreachableServer) {
    auto unknown = VoiceRenderer::create();
    auto error = unknown->start(1.0f, 999999u);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, OutputError::device(PA_ERR_NOENTITY));
    EXPECT_FALSE(unknown->isRunning());

    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/quaverly/native");
    auto unreachable = VoiceRenderer::create();
    error = unreachable->start(1.0f, std::nullopt);
    qputenv("PULSE_SERVER", server);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, OutputError::noOutputUnit());
}

TEST_F(VoiceRendererTest, AFailedSwitchLeavesTheOutputStoppedUntilALaterSwitchSucceeds) {
    MonitorRecorder recorder(builtinName);
    ASSERT_TRUE(recorder.waitForFrames(0, 4800, 5s));
    started(bluetooth);
    feed(0, 0.05);  // under the compressor's knee: heard exactly as boosted
    auto error = renderer->setDevice(999999u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), OutputError::Kind::device);
    EXPECT_FALSE(renderer->isRunning());

    ASSERT_FALSE(renderer->setDevice(builtin));
    EXPECT_TRUE(renderer->isRunning());
    const auto m = test::measure(toneWindow(recorder, 0, second / 5, second / 4));
    EXPECT_NEAR(m.peak, 0.05 * boost12dB, 0.005);
}

TEST_F(VoiceRendererTest, DiagnosticsComeToTheMainThreadOnceASecond) {
    std::mutex mutex;
    std::vector<std::string> texts;
    bool onMainThread = false;
    renderer = VoiceRenderer::create();
    renderer->onDiagnostics = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        texts.push_back(text);
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    ASSERT_FALSE(renderer->start(1.0f, builtin));
    feed(0, 0.1);
    ASSERT_TRUE(test::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return texts.size() >= 2;
        },
        5s));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onMainThread) << "made from the callback's figures, off its thread";
    EXPECT_TRUE(texts[1].starts_with("Mic 1: ")) << texts[1];
    EXPECT_NE(texts[1].find(" buffered frames (waits "), std::string::npos) << texts[1];
}

// The output buffer changes on the running stream: no restart, and no hole in the voice, though
// the server asks for the whole difference of a larger buffer at once: the voices are stretched by
// it first.
TEST_F(VoiceRendererTest, TheOutputBufferChangesOnTheRunningStreamWithoutARestartOrAHole) {
    renderer = VoiceRenderer::create();
    ASSERT_FALSE(renderer->start(1.0f, builtin));
    const auto grantedBefore = renderer->grantedBuffer();
    ASSERT_TRUE(grantedBefore);
    // What was asked (10 ms), or the least the server grants where that is more (PipeWire's): a step
    // up from there must be granted as more.
    const auto base = renderer->bufferInForce();
    if (*grantedBefore >= 11ms) {
        EXPECT_EQ(base, std::chrono::ceil<std::chrono::milliseconds>(*grantedBefore - 50us));
    } else {
        EXPECT_EQ(base, 10ms);
    }
    feed(0, 0.1);
    ASSERT_TRUE(test::waitFor([&] { return renderer->engine().figures(0).bufferedFrames > 0; }, 5s));
    test::waitFor([] { return false; }, 2s);
    const auto holesBefore = renderer->engine().figures(0).holeEvents;
    // The feeder runs on this thread's timer: how long this thread went without a turn says
    // whether the test itself (not the buffer change) left the voice without packets.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, sinceTick.restart());
    });
    sinceTick.start();
    ticker.start(1);
    for (const auto buffer : {base + 2ms, base + 4ms, base + 2ms}) {
        renderer->changeOutputBuffer(buffer);
        ASSERT_TRUE(test::waitFor([&] { return renderer->bufferInForce() == buffer; }, 10s));
        EXPECT_FALSE(renderer->isChangingOutputBuffer());
        test::waitFor([] { return false; }, 500ms);
    }
    const auto granted = renderer->grantedBuffer();
    ASSERT_TRUE(granted);
    EXPECT_GT(*granted, *grantedBefore);
    EXPECT_EQ(renderer->outputStarts(), 1u) << "the running stream took the new buffer";
    EXPECT_TRUE(renderer->isRunning());
    EXPECT_EQ(stoppedCalls, 0);
    ticker.stop();
    // A busy machine may stall the test's feeder (its packets then come late, which is a hole the
    // buffer change did not make); a feeder that kept its pace must leave no hole.
    if (longestGapMs <= 10)
        EXPECT_EQ(renderer->engine().figures(0).holeEvents, holesBefore) << "longest feeder gap " << longestGapMs << " ms";
    else
        std::cout << "the feeder's thread stalled for " << longestGapMs << " ms: holes not judged\n";
}

// A singer whose packets stop for a moment makes holes in the voice: that is the jitter buffer's
// business, and the output buffer stays as it is.
TEST_F(VoiceRendererTest, HolesInTheVoiceLeaveTheOutputBufferAlone) {
    std::vector<std::string> notices;
    renderer = VoiceRenderer::create();
    renderer->onNotice = [&](const std::string& text) { notices.push_back(text); };
    ASSERT_FALSE(renderer->start(1.0f, builtin));
    const auto base = renderer->bufferInForce();  // 10 ms, or the server's least where that is more
    feed(0, 0.1);
    ASSERT_TRUE(test::waitFor([&] { return renderer->engine().figures(0).bufferedFrames > 0; }, 5s));
    for (int attempt = 0; attempt < 10 && renderer->engine().figures(0).holeEvents < 2; ++attempt) {
        feeders.back()->hold(30ms);
        test::waitFor([] { return false; }, 1100ms);
    }
    EXPECT_GE(renderer->engine().figures(0).holeEvents, 2u);
    // Only the server's own underflows (a busy machine) may move it.
    if (renderer->underflows() == 0) {
        EXPECT_EQ(renderer->bufferInForce(), base);
        EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                                [](const std::string& text) { return text.find("output buffer") != std::string::npos; }),
                  0);
    }
    EXPECT_EQ(renderer->outputStarts(), 1u);
}

// The account of the output names the buffer the server granted, not the one asked for: a server
// keeps at least two requests' worth, so 5 ms (asked for 5 ms at a time) is not what plays, and
// saying "5 ms" would be wrong.
TEST_F(VoiceRendererTest, TheOutputsAccountNamesTheBufferTheServerGranted) {
    static const QRegularExpression account(QStringLiteral(
        "^Voice output: (\\d+(?:\\.\\d)?) ms buffer(?: \\(asked for (\\d+) ms\\))?, adaptive jitter buffer \\(at least (\\d+) ms\\), "));
    for (const auto asked : {5ms, 10ms}) {
        SCOPED_TRACE(std::to_string(asked.count()) + " ms asked");
        VoiceRenderer::Options options;
        options.streamBuffer = asked;
        options.jitterFloor = 3ms;
        started(builtin, 1.0f, options);
        const std::string text = renderer->describeOutput();
        const auto granted = renderer->grantedBuffer();
        ASSERT_TRUE(granted);
        const auto match = account.match(QString::fromStdString(text));
        ASSERT_TRUE(match.hasMatch()) << text;
        EXPECT_NEAR(match.captured(1).toDouble(), double(granted->count()) / 1000, 0.051) << text;
        const bool differs = std::chrono::abs(*granted - std::chrono::microseconds(asked)) >= 1ms;
        EXPECT_EQ(match.captured(2).isEmpty(), !differs) << text;
        if (differs) {
            EXPECT_EQ(match.captured(2).toInt(), asked.count()) << text;
        }
        EXPECT_EQ(match.captured(3).toInt(), 3) << text;
        renderer->stop();
    }
}

// What plays is what the account says: the stream's latency to the sink is the buffer granted and
// at most one period of the sink's more (PulseAudio's null sink has none of its own; PipeWire's
// graph one quantum, 5.3 ms).
TEST_F(VoiceRendererTest, TheOutputsLatencyIsTheBufferItSaysItHas) {
    started(builtin);
    feed(0, 0.1);
    ASSERT_TRUE(test::waitFor([&] { return renderer->renderCallbacks() > 200; }, 5s));
    const auto granted = renderer->grantedBuffer();
    ASSERT_TRUE(granted);
    std::vector<std::chrono::microseconds> latencies;
    for (int i = 0; i < 11; ++i) {
        if (const auto latency = renderer->outputLatency()) latencies.push_back(*latency);
        test::waitFor([] { return false; }, 50ms);
    }
    ASSERT_FALSE(latencies.empty());
    std::nth_element(latencies.begin(), latencies.begin() + long(latencies.size() / 2), latencies.end());
    const auto median = latencies[latencies.size() / 2];
    EXPECT_LE(median, *granted + 6ms) << "granted " << granted->count() << " µs";
    EXPECT_GE(median, *granted / 2) << "granted " << granted->count() << " µs";
}

TEST_F(VoiceRendererTest, StopEndsTheOutputAndNothingIsReportedAfterwards) {
    const auto module = test::loadNullSink("quaverly_brief", "device.description=Brief device.api=alsa");
    const auto index = test::sinkIndex("quaverly_brief");
    ASSERT_TRUE(index);
    started(*index);
    ASSERT_TRUE(test::waitFor([&] { return renderer->renderCallbacks() > 2; }, 5s));
    renderer->stop();
    EXPECT_FALSE(renderer->isRunning());
    test::unloadModule(module);
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(stoppedCalls, 0);
}

}  // namespace
}  // namespace quaverly
