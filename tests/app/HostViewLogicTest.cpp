// The window's decisions as plain functions: room state, message line, texts of levels, boosts,
// microphone rows, the speaker picker, the music card, and where a singer finds the room with and
// without a store page.
#include <gtest/gtest.h>

#include "Snapshots.h"

#include "app/HostViewLogic.h"

namespace quaverly {
namespace {

using namespace HostViewLogic;

using test::singer;

// Checks the functions that turn plain state into what the window shows, without opening a window,
// a room or a sound device. Each test builds its own snapshot, lookup or playback info, passes it
// in and compares the result with the exact text, symbol or choice expected, so a change of
// wording has to be made here as well. The tests share no state and can run in any order. Many of
// them change one input step by step, so within a test the order of the lines matters.
TEST(HostViewLogic, RoomStateIsPairingThenWaitingThenIdle) {
    HostSnapshot idle;
    HostSnapshot starting;
    starting.running = true;
    // Never marked as running, so only its two singers can make it count as waiting.
    HostSnapshot full;
    full.singers = {singer(0, "A", true), singer(1, "B", true)};
    // Pairing wins over everything else, even while the room is running. After it, a running room
    // or two singers give waiting, and only what is left is idle.
    EXPECT_EQ(roomState(true, starting), RoomState::pairing);
    EXPECT_EQ(roomState(false, starting), RoomState::waiting);
    EXPECT_EQ(roomState(false, full), RoomState::waiting) << "two singers, running or not";
    EXPECT_EQ(roomState(false, idle), RoomState::idle);
    EXPECT_EQ(waitingTexts(starting).symbol, "mic");
    EXPECT_EQ(waitingTexts(starting).title, "Preparing your room\u2026");
    EXPECT_EQ(waitingTexts(full).symbol, "person.2.fill");
    EXPECT_EQ(waitingTexts(full).title, "You\u2019re both connected.");
}

TEST(HostViewLogic, MessageLineShowsOnlyWhatIsUnavailableOrCouldNotBeDone) {
    EXPECT_TRUE(showsMessageLine("Audio output unavailable: The computer's audio output is unavailable."));
    EXPECT_TRUE(showsMessageLine("Could not create secure session: x"));
    // The last two texts hold the key words in the other letter case, \"could not\" and
    // \"Unavailable\", so a match that ignored case would fail here.
    EXPECT_FALSE(showsMessageLine("Ready to start"));
    EXPECT_FALSE(showsMessageLine("we could not say"));
    EXPECT_FALSE(showsMessageLine("Unavailable"));
}

TEST(HostViewLogic, LevelsAndBoostsAreTruncated) {
    struct Case {
        double level;
        std::string text;
    };
    // Rounding would fail two of these: 0.755 would give 76% and 0.999 would give 100%. Cut off,
    // 100% appears only at full level.
    for (const auto& c : {Case{0.755, "75%"}, Case{1.0, "100%"}, Case{0.0, "0%"}, Case{0.999, "99%"}})
        EXPECT_EQ(levelText(c.level), c.text) << c.level;
    // The sign is written for zero as well, and decimals are dropped, so 12.9 reads +12.
    EXPECT_EQ(gainText(12.9f), "+12");
    EXPECT_EQ(gainText(0.0f), "+0");
    EXPECT_EQ(gainText(24.0f), "+24");
    EXPECT_EQ(badgeText(true), "Room open");
    EXPECT_EQ(badgeText(false), "Ready to sing");
}

TEST(HostViewLogic, MicrophoneRowsByFirstSingerOfTheSlot) {
    HostSnapshot s;
    // Slots count from 0 and the labels from 1, so slot 1 is \"Microphone 2\". An empty slot still
    // gets a complete row.
    auto empty0 = microphoneRow(s, 0), empty1 = microphoneRow(s, 1);
    EXPECT_EQ(empty0.name, "Microphone 1");
    EXPECT_EQ(empty1.name, "Microphone 2");
    EXPECT_EQ(empty0.status, "Not connected");
    EXPECT_EQ(empty0.symbol, "mic");
    EXPECT_FALSE(empty0.connected);

    // Both singers claim slot 1 and the first in the list wins. Shadow is muted, so taking the
    // wrong one would change the status and symbol as well as the name.
    s.singers = {singer(1, "Bo", false, 12.9f), singer(1, "Shadow", true)};
    EXPECT_EQ(microphoneRow(s, 0).name, "Microphone 1") << "slot 1 alone fills the second row";
    const auto live = microphoneRow(s, 1);
    EXPECT_EQ(live.name, "Bo");
    // The boost is cut off here just as in the level texts: 12.9 becomes +12 dB.
    EXPECT_EQ(live.status, "Live \u00B7 +12 dB");
    EXPECT_EQ(live.symbol, "mic.fill");
    EXPECT_TRUE(live.connected);
    EXPECT_EQ(live.disconnectLabel, "Disconnect microphone 2");

    // A muted singer's boost of 20 is left out of the status.
    s.singers = {singer(0, "Ada", true, 20.0f)};
    EXPECT_EQ(microphoneRow(s, 0).status, "Muted");
    EXPECT_EQ(microphoneRow(s, 0).symbol, "mic.slash.fill");
}

TEST(HostViewLogic, PickerOffersTheSystemDefaultOnlyWithoutACurrentSpeaker) {
    // Two speakers share a name and the third is a Bluetooth one, so a single list covers both the
    // numbering and the delay note.
    const std::vector<OutputSpeaker> speakers = {{3, "a", "Speakers", true, false}, {4, "b", "Speakers", false, false},
                                                 {5, "c", "Pods", false, true}};
    // Without a current speaker the default entry comes first, with an empty value, which makes
    // four options from three speakers and moves each speaker down by one place.
    const auto without = pickerOptions(speakers, std::nullopt);
    ASSERT_EQ(without.size(), 4u);
    EXPECT_EQ(without[0], (PickerOption{"", "System default output"}));
    EXPECT_EQ(without[1], (PickerOption{"a", "Speakers 1"}));
    // Its name is unique, so it gets no number, only the Bluetooth note.
    EXPECT_EQ(without[3], (PickerOption{"c", "Pods (Bluetooth, adds delay)"}));
    EXPECT_EQ(pickerSelection(std::nullopt), "");
    EXPECT_EQ(pickerHelp(std::nullopt), "System default output");

    const auto with = pickerOptions(speakers, speakers[2]);
    // With a current speaker the default entry is gone and the list starts with the first speaker.
    ASSERT_EQ(with.size(), 3u);
    EXPECT_EQ(with[0].value, "a");
    EXPECT_EQ(pickerSelection(speakers[2]), "c");
    // The help text is the bare name, without the note the option carries.
    EXPECT_EQ(pickerHelp(speakers[2]), "Pods");
}

// The music player picker: whichever plays first, then the running players by name (two of the
// same name told apart by their bus names), then a chosen one that is not running.
TEST(HostViewLogic, MusicPlayerPicker) {
    const auto running = [](const char* busName, const char* name) {
        return PlayerPresence{busName, name, true, 7, "", false};
    };
    PlayerLookup lookup;
    // With no player running the picker is hidden, yet its list still holds the entry for
    // whichever player is playing.
    EXPECT_FALSE(playerPickerShown(lookup));
    EXPECT_EQ(playerOptions(lookup), (std::vector<PickerOption>{{"", "Whichever player is playing"}}));
    EXPECT_EQ(playerSelection(lookup), "");

    lookup.running = {running("org.mpris.MediaPlayer2.mpv", "mpv"),
                      running("org.mpris.MediaPlayer2.mpv.instance42", "mpv"),
                      running("org.mpris.MediaPlayer2.vlc", "VLC media player")};
    // The player being followed is not the same as a chosen one: with nothing chosen, the
    // selection stays on the first entry.
    lookup.player = lookup.running[2];
    EXPECT_TRUE(playerPickerShown(lookup));
    // Only names that occur twice get a suffix, which is the bus name without its common
    // \"org.mpris.MediaPlayer2.\" start. The third player's name is unique and stays as it is.
    EXPECT_EQ(playerOptions(lookup), (std::vector<PickerOption>{{"", "Whichever player is playing"},
                                                               {"org.mpris.MediaPlayer2.mpv", "mpv (mpv)"},
                                                               {"org.mpris.MediaPlayer2.mpv.instance42", "mpv (mpv.instance42)"},
                                                               {"org.mpris.MediaPlayer2.vlc", "VLC media player"}}));
    EXPECT_EQ(playerSelection(lookup), "") << "none chosen, whatever is followed";

    lookup.chosen = "org.mpris.MediaPlayer2.vlc";
    EXPECT_EQ(playerSelection(lookup), "org.mpris.MediaPlayer2.vlc");
    // The chosen player is already among the three running ones, so no entry is added: one general
    // entry plus three.
    EXPECT_EQ(playerOptions(lookup).size(), 4u);

    // Chosen under an instance name that is gone, another instance stands in and is shown.
    lookup.chosen = "org.mpris.MediaPlayer2.mpv.instance7";
    // The chosen instance7 is not in the list, but the followed instance42 belongs to the same
    // player. The selection moves to it, and no \"not running\" entry appears.
    lookup.player = lookup.running[1];
    EXPECT_EQ(playerSelection(lookup), "org.mpris.MediaPlayer2.mpv.instance42");
    EXPECT_EQ(playerOptions(lookup).size(), 4u);

    // Chosen and not running: offered as it is, so that it stays chosen until another is picked.
    lookup.running.resize(1);
    lookup.chosen = "org.mpris.MediaPlayer2.spotify";
    // The followed player is a different one here, so it does not stand in for the chosen one,
    // which gets an entry of its own at the end. Nothing supplies its display name, so the label
    // uses the end of the bus name.
    lookup.player = lookup.running[0];
    EXPECT_EQ(playerOptions(lookup).back(), (PickerOption{"org.mpris.MediaPlayer2.spotify", "spotify (not running)"}));
    // Only one player of this name is left, so the suffix is gone.
    EXPECT_EQ(playerOptions(lookup)[1], (PickerOption{"org.mpris.MediaPlayer2.mpv", "mpv"}));
    EXPECT_EQ(playerSelection(lookup), "org.mpris.MediaPlayer2.spotify");
    lookup.running.clear();
    // Now the lookup itself describes the chosen player, and the label takes its display name,
    // with the capital letter, instead of the bus name.
    lookup.player = PlayerPresence{"org.mpris.MediaPlayer2.spotify", "Spotify", false, std::nullopt, "", false};
    EXPECT_EQ(playerOptions(lookup).back(), (PickerOption{"org.mpris.MediaPlayer2.spotify", "Spotify (not running)"}));
    // A chosen player alone does not bring up the picker while none is running.
    EXPECT_FALSE(playerPickerShown(lookup));
}

TEST(HostViewLogic, MusicCardTexts) {
    PlaybackInfo off;
    EXPECT_EQ(spotifyHeading(off), "MUSIC");
    EXPECT_EQ(spotifySubtitle(off), "Set up music playback");
    // A reason, when there is one, replaces the general invitation to set up music.
    off.reason = "Open mpv on your computer to choose a song.";
    EXPECT_EQ(spotifySubtitle(off), *off.reason);
    // An empty artist counts as none, so the subtitle falls back to the hint about the phone.
    PlaybackInfo on(true, "Song", "");
    EXPECT_EQ(spotifyHeading(on), "NOW PLAYING");
    EXPECT_EQ(spotifySubtitle(on), "Control playback from your phone");
    on.artist = "Band";
    EXPECT_EQ(spotifySubtitle(on), "Band");
    // The button names the player as it names itself; without any player there is no button.
    EXPECT_EQ(spotifyButtonLabel(true, "VLC media player"), "Enable VLC media player controls");
    EXPECT_EQ(spotifyButtonLabel(false, "Spotify"), "Open Spotify");
    const PlayerPresence vlc{"org.mpris.MediaPlayer2.vlc", "VLC media player", false, std::nullopt, "", false};
    // The button needs both: playback that is not available yet and a player to name. That player
    // need not be running.
    EXPECT_TRUE(spotifyButtonShown(off, vlc));
    EXPECT_FALSE(spotifyButtonShown(on, vlc));
    EXPECT_FALSE(spotifyButtonShown(off, PlayerPresence{}));
    EXPECT_EQ(copyLinkLabel(true), "Copied \u2713");
    EXPECT_EQ(copyLinkLabel(false), "Copy link");
    EXPECT_EQ(copySheetLinkLabel(true), "Link Copied \u2713");
    EXPECT_EQ(copySheetLinkLabel(false), "Copy Link");
}

TEST(HostViewLogic, ThePairingQRCodeIsTheBrowserLinkOnlyWithoutAStore) {
    const std::string link = "https://192.168.1.20:8443/#ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
    struct Case {
        bool store;
        std::string link;
        PairingQR qr;
        bool offered;  // as text beside the app's QR code
    };
    for (const auto& c : {Case{false, link, PairingQR::browserLink, false}, Case{false, "", PairingQR::joinLink, false},
                          Case{true, link, PairingQR::joinLink, true}, Case{true, "", PairingQR::joinLink, false}}) {
        SCOPED_TRACE(std::string(c.store ? "store, " : "no store, ") + (c.link.empty() ? "no page" : "page"));
        EXPECT_EQ(pairingQR(c.store, c.link), c.qr);
        EXPECT_EQ(offersBrowserLink(c.store, c.link), c.offered);
    }
    for (const bool store : {false, true})
        EXPECT_EQ(pairingSubtitle(PairingQR::browserLink, store), "Scan with your phone\u2019s camera to sing from its browser.");
    EXPECT_EQ(pairingSubtitle(PairingQR::joinLink, true), "Scan with Quaverly on your iPhone.");
    EXPECT_EQ(pairingSubtitle(PairingQR::joinLink, false),
              "Join from a Linux machine with quaverly-singer and the link under \u201CConnect manually\u201D.")
        << "no phone app to scan it with";
    EXPECT_EQ(pairingQRName(PairingQR::browserLink), "Singer page QR code");
    EXPECT_EQ(pairingQRName(PairingQR::joinLink), "Pairing QR code");

    // The page's problem only while it offers no link: a stale reason never stands beside a link.
    const std::string port = "The singer page could not listen on port 8443: address in use";
    EXPECT_EQ(pageProblem("", port), port);
    EXPECT_EQ(pageProblem(link, port), "");
    EXPECT_EQ(pageProblem("", ""), "");

    EXPECT_EQ(sheetHint(false, ""), "Start a session to show the room\u2019s QR code here.");
    EXPECT_EQ(sheetHint(false, link), "");
    EXPECT_EQ(sheetHint(true, ""), "") << "the store's QR code is always there";
}

TEST(HostViewLogic, PhoneTextsKeepTheAppsWithAStoreAndExplainTheCertificateWithout) {
    const PhoneTexts store = phoneTexts(true);
    EXPECT_EQ(store.idleSubtitle, "Get Lyrebell on your iPhone, then start a room to sing together.");
    EXPECT_EQ(store.phoneButton, "Get iPhone app");
    EXPECT_EQ(store.storeHeading, "IPHONE APP");
    EXPECT_EQ(store.storeTitle, "Scan to download");
    EXPECT_EQ(store.storeInstruction, "Point your iPhone Camera here to open Lyrebell on the App Store.");
    EXPECT_EQ(store.sheetTitle, "Get Lyrebell on iPhone");
    EXPECT_EQ(store.sheetInstruction,
              "Scan this QR code with your iPhone\u2019s Camera app to download Lyrebell from the App Store.");
    EXPECT_EQ(store.sheetQRName, "Lyrebell iPhone App Store QR code");
    EXPECT_EQ(store.certificateSteps, "");

    const PhoneTexts browser = phoneTexts(false);
    EXPECT_EQ(browser.phoneButton, "Sing from your phone");
    EXPECT_EQ(browser.storeTitle, "Sing from your phone");
    EXPECT_EQ(browser.sheetTitle, "Sing from your phone");
    // Without a store the instruction is the certificate steps themselves, so both places show the
    // same text.
    EXPECT_EQ(browser.storeInstruction, browser.certificateSteps);
    EXPECT_EQ(browser.certificateSteps,
              "Your phone\u2019s browser warns that the connection is not private, because the page uses this "
              "computer\u2019s own certificate. Tap \u201CAdvanced\u201D (or \u201CShow Details\u201D), then "
              "\u201CProceed\u201D (or \u201Cvisit this website\u201D), and allow the microphone.");
    // No app to get: nothing of the app's or its store's names, and this machine is the computer.
    for (const std::string& text : {browser.idleSubtitle, browser.phoneButton, browser.storeHeading, browser.storeTitle,
                                    browser.storeInstruction, browser.sheetTitle, browser.sheetInstruction,
                                    browser.sheetQRName}) {
        // The search respects letter case, so both spellings of the phone's name are listed. The
        // certificate steps are covered too, since they equal the store instruction checked above.
        for (const char* word : {"iPhone", "IPHONE", "Lyrebell", "App Store", "download"})
            EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    }
    // Runs over both variants, including the empty certificate steps of the store one, in which
    // nothing can be found.
    for (const PhoneTexts& texts : {store, browser})
        for (const std::string& text : {texts.idleSubtitle, texts.storeInstruction, texts.sheetInstruction,
                                        texts.certificateSteps})
            EXPECT_EQ(text.find("Mac"), std::string::npos) << text;
}

}  // namespace
}  // namespace quaverly
