/*
 * Checks, on hand-built values and without a sound server, how speakers are labelled and chosen,
 * which PulseAudio sinks become speakers, and what output errors tell the user. The builders
 * `speaker` and `sink` fill in ordinary values, so each test spells out only what matters to it.
 * Rules with many combinations are tables of cases, and each row's text is printed when it fails.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/OutputError.h"
#include "audio/PulseSink.h"
#include "audio/SpeakerChoice.h"

namespace quaverly {
namespace {

OutputSpeaker speaker(std::uint32_t id, std::string uid, std::string name, bool builtIn = false,
                      bool bluetooth = false) {
    return OutputSpeaker{id, std::move(uid), std::move(name), builtIn, bluetooth};
}

// Labels are keyed by uid. Both "Studio" entries get a number even though the Bluetooth note alone
// would tell them apart, and the number comes before the note. A name that occurs once stays bare.
TEST(SpeakerChoice, LabelsNumberSharedNamesInListOrderAndMarkBluetooth) {
    const std::vector<OutputSpeaker> speakers = {
        speaker(1, "wired", "Studio"),
        speaker(2, "bt", "Studio", false, true),
        speaker(3, "internal", "Speakers", true),
        speaker(4, "pods", "Pods", false, true),
    };
    const auto labels = SpeakerChoice::labels(speakers);
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels.at("wired"), "Studio 1");
    EXPECT_EQ(labels.at("bt"), "Studio 2 (Bluetooth, adds delay)");
    EXPECT_EQ(labels.at("internal"), "Speakers");
    EXPECT_EQ(labels.at("pods"), "Pods (Bluetooth, adds delay)");
}

// Both entries count towards the numbering, "A 1" and then "A 2", but they share one key, so the
// later label remains.
TEST(SpeakerChoice, ALaterSpeakerWithTheSameUidOverwritesTheLabel) {
    const std::vector<OutputSpeaker> speakers = {speaker(1, "same", "A"), speaker(2, "same", "A")};
    const auto labels = SpeakerChoice::labels(speakers);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels.at("same"), "A 2");
    EXPECT_TRUE(SpeakerChoice::labels(std::vector<OutputSpeaker>{}).empty());
}

TEST(SpeakerChoice, ResolvePrefersSavedThenBuiltInThenDefault) {
    const auto usb = speaker(5, "usb", "USB");
    const auto internal = speaker(6, "internal", "Speakers", true);
    const auto bt = speaker(7, "bt", "Pods", false, true);
    const std::vector<OutputSpeaker> all = {usb, internal, bt};
    const std::vector<OutputSpeaker> noBuiltIn = {usb, bt};
    using S = std::optional<std::string>;

    struct Case {
        const char* what;
        S saved;
        const std::vector<OutputSpeaker>* list;
        S defaultUID;
        std::optional<OutputSpeaker> expected;
    };
    // The candidates differ within the deciding rows, so a wrong order of preference shows: in the
    // first, saved, built-in and default are three different speakers. The last two rows expect
    // nothing although speakers are listed, so there is no falling back to the first one.
    const Case cases[] = {
        {"saved wins", S("bt"), &all, S("usb"), bt},
        {"absent saved falls to built-in, not the default", S("gone"), &all, S("usb"), internal},
        {"no saved: built-in", std::nullopt, &all, S("bt"), internal},
        {"no built-in: the default", std::nullopt, &noBuiltIn, S("bt"), bt},
        {"default not listed: nothing", S("gone"), &noBuiltIn, S("virtual"), std::nullopt},
        {"no default: nothing", std::nullopt, &noBuiltIn, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SpeakerChoice::resolve(c.saved, *c.list, c.defaultUID), c.expected) << c.what;
    // A uid that is both saved and default still gives nothing when no speaker is listed.
    EXPECT_EQ(SpeakerChoice::resolve(S("x"), std::vector<OutputSpeaker>{}, S("x")), std::nullopt);
}

// The index, name and description set here come back as id, uid and name in the speaker expected
// by the classification test, so change them together.
PulseSink sink(std::map<std::string, std::string> properties, int channels = 2, bool hardware = false) {
    PulseSink s;
    s.index = 42;
    s.name = "sink_name";
    s.description = "A Sink";
    s.properties = std::move(properties);
    s.channels = channels;
    s.hardware = hardware;
    return s;
}

TEST(PulseSink, ClassifiesSinksByTheirProperties) {
    struct Case {
        const char* what;
        PulseSink sink;
        bool listed;
        bool builtIn;
        bool bluetooth;
    };
    // Neighbouring rows isolate one cause. The filter has an alsa api, so its class alone must
    // exclude it; the bluetooth bus row also has the alsa api, so the bus alone must mark it. The
    // two "no api" rows differ only in the hardware flag.
    const Case cases[] = {
        {"internal form factor", sink({{"device.api", "alsa"}, {"device.form_factor", "internal"}}), true, true, false},
        {"alsa on pci", sink({{"device.api", "alsa"}, {"device.bus", "pci"}}), true, true, false},
        {"alsa on platform", sink({{"device.api", "alsa"}, {"device.bus", "platform"}}), true, true, false},
        {"alsa on usb", sink({{"device.api", "alsa"}, {"device.bus", "usb"}}), true, false, false},
        {"bluez", sink({{"device.api", "bluez"}}), true, false, true},
        {"bluez5", sink({{"device.api", "bluez5"}}), true, false, true},
        {"bluetooth bus", sink({{"device.api", "alsa"}, {"device.bus", "bluetooth"}}), true, false, true},
        {"null sink", sink({{"device.class", "abstract"}}), false, false, false},
        {"filter", sink({{"device.class", "filter"}, {"device.api", "alsa"}}), false, false, false},
        {"no api, no hardware", sink({{"device.class", "sound"}}), false, false, false},
        {"no api but hardware", sink({{"device.class", "sound"}}, 2, true), true, false, false},
        {"no channels", sink({{"device.api", "alsa"}}, 0), false, false, false},
    };
    for (const auto& c : cases) {
        const auto speaker = c.sink.speaker();
        ASSERT_EQ(speaker.has_value(), c.listed) << c.what;
        // An unlisted sink has no speaker to compare, so the last two flags of such a row are not
        // used.
        if (!speaker) continue;
        EXPECT_EQ(*speaker, (OutputSpeaker{42, "sink_name", "A Sink", c.builtIn, c.bluetooth})) << c.what;
    }
}

TEST(PulseSink, SinksWithoutNameOrDescriptionAreLeftOut) {
    // Each sink here has the alsa api and two channels, enough to be listed, so only the missing
    // text can leave it out. The description is optional and is tried both absent and empty; the
    // name is a plain string and can only be empty.
    auto noDescription = sink({{"device.api", "alsa"}});
    noDescription.description.reset();
    EXPECT_FALSE(noDescription.speaker());
    auto emptyDescription = sink({{"device.api", "alsa"}});
    emptyDescription.description = "";
    EXPECT_FALSE(emptyDescription.speaker());
    auto noName = sink({{"device.api", "alsa"}});
    noName.name.clear();
    EXPECT_FALSE(noName.speaker());
}

TEST(OutputError, DescriptionsAreTheUserFacingTexts) {
    // The status code appears in the text with its sign, and status() returns it unchanged. The
    // other two kinds show no code.
    EXPECT_EQ(OutputError::device(-10851).description(), "Could not play on that speaker (-10851).");
    EXPECT_EQ(OutputError::device(5).description(), "Could not play on that speaker (5).");
    EXPECT_EQ(OutputError::noOutputUnit().description(), "The computer's audio output is unavailable.");
    EXPECT_EQ(OutputError::notReady().description(), "Could not play on that speaker yet. Try again in a moment.");
    EXPECT_EQ(OutputError::device(5).kind(), OutputError::Kind::device);
    EXPECT_EQ(OutputError::device(5).status(), 5);
}

}  // namespace
}  // namespace quaverly
