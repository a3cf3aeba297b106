/*
 * Checks the speaker list, the default output, the labels and the device watcher against a running
 * PulseAudio-compatible server. The environment names three sinks that must already exist there: a
 * built-in one, a Bluetooth one and a virtual one. Tests add null sinks or change defaults, then
 * wait with a time limit for the watcher's call counter to move. The tests about a missing server
 * point PULSE_SERVER elsewhere and later put it back. The server is shared by the tests, so each
 * has to leave it as it found it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

#include "PulseTestSupport.h"
#include "audio/OutputDevices.h"
#include "audio/OutputDevicesWatcher.h"
#include "audio/SpeakerChoice.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// The tests rely on the built-in sink being the default when they start.
class OutputDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        builtinName = test::requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
        bluetoothName = test::requireEnvironment("QUAVERLY_TEST_SINK_BLUETOOTH");
        virtualName = test::requireEnvironment("QUAVERLY_TEST_SINK_VIRTUAL");
    }

    void TearDown() override {
        // Sinks recorded in `modules` go away even when an ASSERT ends a test early. The default
        // is set afterwards, since a test may have made one of those sinks the default.
        for (auto module : modules) test::unloadModule(module);
        test::setDefaultSink(builtinName);
    }

    // Returns a pointer into `speakers`, valid only while that vector lives unchanged, or null
    // when no speaker has the uid.
    static const OutputSpeaker* find(const std::vector<OutputSpeaker>& speakers, const std::string& uid) {
        auto found = std::find_if(speakers.begin(), speakers.end(), [&](const auto& s) { return s.uid == uid; });
        return found == speakers.end() ? nullptr : &*found;
    }

    std::string builtinName, bluetoothName, virtualName;
    std::vector<std::uint32_t> modules;
};

TEST_F(OutputDevicesTest, SpeakersAreTheRealLookingSinksWithTheirIndexNameAndKind) {
    const auto sinks = OutputDevices::sinks();
    const auto speakers = OutputDevices::speakers();
    // Two of the three sinks: the virtual one is filtered out.
    ASSERT_EQ(speakers.size(), 2u);

    const auto* builtin = find(speakers, builtinName);
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->name, "Built-in Speakers");
    EXPECT_TRUE(builtin->isBuiltIn);
    EXPECT_FALSE(builtin->isBluetooth);
    EXPECT_EQ(builtin->deviceID, test::sinkIndex(builtinName));

    const auto* bluetooth = find(speakers, bluetoothName);
    ASSERT_NE(bluetooth, nullptr);
    EXPECT_EQ(bluetooth->name, "Pocket Speaker");
    EXPECT_TRUE(bluetooth->isBluetooth);
    EXPECT_FALSE(bluetooth->isBuiltIn);

    EXPECT_EQ(find(speakers, virtualName), nullptr) << "a virtual sink is not offered";
    // Shows that the virtual sink does exist on the server, so its absence above comes from the
    // filter.
    EXPECT_TRUE(std::any_of(sinks.begin(), sinks.end(), [&](const auto& s) { return s.name == virtualName; }));
}

TEST_F(OutputDevicesTest, TheDefaultOutputIsTheServersDefaultSink) {
    EXPECT_EQ(OutputDevices::defaultOutputUID(), builtinName);
    test::setDefaultSink(virtualName);
    // The default is reported even when it is a sink that the speaker list leaves out.
    EXPECT_EQ(OutputDevices::defaultOutputUID(), virtualName);
}

TEST_F(OutputDevicesTest, LabelsAndResolutionOverTheServersSpeakers) {
    // Both sinks get the same description, so their labels need numbers to differ. Their device
    // properties make them pass for hardware, which brings the list to 2 + 2 = 4 speakers.
    modules.push_back(test::loadNullSink("quaverly_studio_wired", "device.description=Studio device.api=alsa "
                                                                  "device.bus=usb device.class=sound"));
    modules.push_back(test::loadNullSink("quaverly_studio_bt", "device.description=Studio device.api=bluez "
                                                               "device.bus=bluetooth device.class=sound"));
    const auto speakers = OutputDevices::speakers();
    ASSERT_EQ(speakers.size(), 4u);
    const auto labels = SpeakerChoice::labels(speakers);
    EXPECT_EQ(labels.at("quaverly_studio_wired"), "Studio 1");
    EXPECT_EQ(labels.at("quaverly_studio_bt"), "Studio 2 (Bluetooth, adds delay)");
    EXPECT_EQ(labels.at(builtinName), "Built-in Speakers");
    EXPECT_EQ(labels.at(bluetoothName), "Pocket Speaker (Bluetooth, adds delay)");

    test::setDefaultSink("quaverly_studio_wired");
    const auto defaultUID = OutputDevices::defaultOutputUID();
    // A chosen speaker that is present wins over the default, which is the wired one here.
    auto resolved = SpeakerChoice::resolve(std::string("quaverly_studio_bt"), speakers, defaultUID);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->uid, "quaverly_studio_bt");
    // The chosen uid is not in the list, so the fallback applies.
    resolved = SpeakerChoice::resolve(std::string("unplugged"), speakers, defaultUID);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->uid, builtinName) << "built-in wins over the default output";
}

// Owns a watcher and records how often, and on which thread, it calls back.
class WatcherProbe {
public:
    WatcherProbe()
        : watcher([this] {
              ++calls;
              // Once false it stays false, so one call on a wrong thread is enough to fail the
              // check at the end of a test.
              onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
          }) {}

    // Waits for one more callback than `before`.
    bool firesAfter(int before) {
        // `before` has to be read ahead of the change that should cause the callback; otherwise a
        // quick callback is already included and the wait runs out.
        return test::waitFor([&] { return calls > before; }, 5s);
    }

    int calls = 0;
    bool onMainThread = true;
    // Declared last, so it is built after the counters its callback writes to and destroyed before
    // them.
    OutputDevices::Watcher watcher;
};

TEST_F(OutputDevicesTest, TheWatcherFiresOnTheMainThreadWhenSinksComeAndGoAndTheDefaultChanges) {
    WatcherProbe probe;
    ASSERT_TRUE(probe.watcher.isWatching());

    int before = probe.calls;
    // Not added to `modules`, because the test unloads this sink itself.
    const auto module = test::loadNullSink("quaverly_plugged", "device.description=Plugged device.api=alsa");
    EXPECT_TRUE(probe.firesAfter(before)) << "load";

    before = probe.calls;
    test::setDefaultSink("quaverly_plugged");
    EXPECT_TRUE(probe.firesAfter(before)) << "default change";

    before = probe.calls;
    test::unloadModule(module);
    EXPECT_TRUE(probe.firesAfter(before)) << "unload";
    EXPECT_TRUE(probe.onMainThread);
}

TEST_F(OutputDevicesTest, TheWatcherIgnoresChangesThatAreNotDevicesOrTheDefault) {
    WatcherProbe probe;
    ASSERT_TRUE(probe.watcher.isWatching());
    // The volume and the default source do change on the server, but neither alters the set of
    // sinks or the default sink.
    test::setSinkVolume(builtinName, 0.5);
    test::setDefaultSource(bluetoothName + ".monitor");
    test::setSinkVolume(builtinName, 1.0);
    // Events arrive in order: once the load below is reported, the earlier changes were seen too.
    modules.push_back(test::loadNullSink("quaverly_marker", "device.description=Marker device.api=alsa"));
    ASSERT_TRUE(probe.firesAfter(0));
    // The condition is never true, so this simply waits 100 ms for surplus callbacks. Exactly one
    // call may remain, the one for the marker sink.
    test::waitFor([] { return false; }, 100ms);
    EXPECT_EQ(probe.calls, 1);
    // TearDown restores only the default sink, so the default source is put back here.
    test::setDefaultSource(builtinName + ".monitor");
}

TEST_F(OutputDevicesTest, DestroyingTheWatcherEndsItsCallbacks) {
    int calls = 0;
    auto watcher = std::make_unique<OutputDevices::Watcher>([&] { ++calls; });
    ASSERT_TRUE(watcher->isWatching());
    modules.push_back(test::loadNullSink("quaverly_late", "device.description=Late device.api=alsa"));
    watcher.reset();  // the load's report may already be queued: it must not arrive
    // Leaves 200 ms for a stray callback to show up before the count is checked.
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(calls, 0);
}

TEST_F(OutputDevicesTest, WithoutAServerThereAreNoSpeakersAndTheWatcherWaitsForOne) {
    const QByteArray server = qgetenv("PULSE_SERVER");
    // No socket exists at this path, so connecting fails.
    qputenv("PULSE_SERVER", "unix:/nonexistent/quaverly/native");
    EXPECT_TRUE(OutputDevices::speakers().empty());
    EXPECT_EQ(OutputDevices::defaultOutputUID(), std::nullopt);
    WatcherProbe probe;
    EXPECT_FALSE(probe.watcher.isWatching());

    // The watcher was created while the address led nowhere. It has to get through by itself once
    // the variable is right, with no new watcher made.
    qputenv("PULSE_SERVER", server);
    EXPECT_TRUE(probe.firesAfter(0)) << "reaching the server again counts as a change";
    EXPECT_TRUE(probe.watcher.isWatching());
}

TEST_F(OutputDevicesTest, TheWatcherReportsLosingTheServerAndFindingItAgain) {
    // A separate server, so that stopping it leaves the one the other tests use running.
    test::SpareServer spare;
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray::fromStdString(spare.address()));
    WatcherProbe probe;
    ASSERT_TRUE(probe.watcher.isWatching());

    spare.stop();
    EXPECT_TRUE(probe.firesAfter(0)) << "the server's devices are gone";
    EXPECT_FALSE(probe.watcher.isWatching());

    const int before = probe.calls;
    spare.start();
    EXPECT_TRUE(probe.firesAfter(before)) << "the server is back";
    EXPECT_TRUE(probe.watcher.isWatching());
    // Listing works through the restarted server too, which offers two speakers of its own.
    EXPECT_EQ(OutputDevices::speakers().size(), 2u);
    qputenv("PULSE_SERVER", server);
}

}  // namespace
}  // namespace quaverly
