#include "app/HostViewLogic.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QString>

#include "audio/SpeakerChoice.h"
#include "player/MprisPlayer.h"

namespace quaverly::HostViewLogic {

// The order of the tests is the priority: a QR image wins even in a running or full room. Two
// singers mean waiting even when running is false, while one singer in a room that is not running
// gives idle.
RoomState roomState(bool hasQRImage, const HostSnapshot& snapshot) {
    if (hasQRImage) return RoomState::pairing;
    if (snapshot.running || snapshot.singers.size() == 2) return RoomState::waiting;
    return RoomState::idle;
}

WaitingTexts waitingTexts(const HostSnapshot& snapshot) {
    // The count must be exactly two, the same test as in roomState. A running room with one singer
    // and no QR image therefore still gets the preparing text.
    if (snapshot.singers.size() == 2)
        return {"person.2.fill", "You\u2019re both connected.", "Use your phones to control the session."};
    return {"mic", "Preparing your room\u2026", "Your pairing code will appear here."};
}

bool showsMessageLine(const std::string& message) {
    // The search is case-sensitive and matches anywhere in the text: "Could not open" is shown,
    // "could not open" is not. Rewording a message where it is made can thus hide it here.
    return message.find("unavailable") != std::string::npos || message.find("Could not") != std::string::npos;
}

std::string badgeText(bool running) { return running ? "Room open" : "Ready to sing"; }

namespace {
long long truncated(double value) {
    // Converting NaN or infinity to an integer is undefined in C++, so both become 0 first. A
    // finite value is expected to fit in long long.
    if (!std::isfinite(value)) return 0;
    return static_cast<long long>(std::trunc(value));
}
}  // namespace

// The fraction is cut, not rounded: 0.999 gives 99.9 and shows "99%". Nothing is clamped either,
// so 1.5 would show "150%".
std::string levelText(double level) { return std::to_string(truncated(level * 100.0)) + "%"; }

std::string gainText(float vocalGainDB) { return "+" + std::to_string(truncated(vocalGainDB)); }

// The pointer leads into the snapshot's own list, so it must not outlive the snapshot or a change
// to that list. Null means that nobody holds the slot.
const SingerSnapshot* singerInSlot(const HostSnapshot& snapshot, std::uint32_t slot) {
    for (const auto& singer : snapshot.singers)
        if (singer.id == slot) return &singer;
    return nullptr;
}

MicrophoneRow microphoneRow(const HostSnapshot& snapshot, std::uint32_t slot) {
    MicrophoneRow row;
    // Slots count from 0 and labels from 1, so slot 0 reads "Disconnect microphone 1". It is set
    // before the lookup so that an empty row carries it too.
    row.disconnectLabel = "Disconnect microphone " + std::to_string(slot + 1);
    const SingerSnapshot* singer = singerInSlot(snapshot, slot);
    if (!singer) {
        row.symbol = "mic";
        row.name = "Microphone " + std::to_string(slot + 1);
        row.status = "Not connected";
        return row;
    }
    row.connected = true;
    row.name = singer->name;
    row.symbol = singer->muted ? "mic.slash.fill" : "mic.fill";
    row.status = singer->muted ? "Muted" : "Live \u00B7 " + gainText(singer->vocalGainDB) + " dB";
    return row;
}

std::vector<PickerOption> pickerOptions(std::span<const OutputSpeaker> speakers,
                                        const std::optional<OutputSpeaker>& current) {
    std::vector<PickerOption> options;
    // The default row exists only while no speaker is current. Its "" must equal what
    // pickerSelection returns in that same case, or no row would be selected.
    if (!current) options.push_back({"", systemDefaultOutput});
    const auto labels = SpeakerChoice::labels(speakers);
    for (const auto& speaker : speakers) {
        const auto label = labels.find(speaker.uid);
        // A speaker without an entry in the labels still gets a row, under its own name.
        options.push_back({speaker.uid, label != labels.end() ? label->second : speaker.name});
    }
    return options;
}

std::string pickerSelection(const std::optional<OutputSpeaker>& current) { return current ? current->uid : ""; }

std::string pickerHelp(const std::optional<OutputSpeaker>& current) {
    return current ? current->name : systemDefaultOutput;
}

std::string spotifyHeading(const PlaybackInfo& info) { return info.available ? "NOW PLAYING" : "MUSIC"; }

std::string spotifySubtitle(const PlaybackInfo& info) {
    // A missing artist does not fall through to the reason below, which is used only when playback
    // is unavailable.
    if (info.available) return info.artist.empty() ? "Control playback from your phone" : info.artist;
    return info.reason ? *info.reason : "Set up music playback";
}

bool spotifyButtonShown(const PlaybackInfo& info, const PlayerPresence& player) {
    return !info.available && !player.busName.empty();
}

std::string spotifyButtonLabel(bool playerRunning, const std::string& playerName) {
    return playerRunning ? "Enable " + playerName + " controls" : "Open " + playerName;
}

std::vector<PickerOption> playerOptions(const PlayerLookup& lookup) {
    std::vector<PickerOption> options{{"", followActivePlayer}};
    bool chosenRuns = false;
    for (const auto& player : lookup.running) {
        // The count includes the player itself, so 1 means the name is unique. Two players both
        // called "Music" each count 2 and get their short bus name in brackets.
        const auto sameName = std::count_if(lookup.running.begin(), lookup.running.end(),
                                            [&](const PlayerPresence& other) { return other.name == player.name; });
        const QString busName = QString::fromStdString(player.busName);
        std::string text = player.name;
        if (sameName > 1) text += " (" + MprisPlayer::shortName(busName).toStdString() + ")";
        options.push_back({player.busName, text});
        // This is looser than comparing bus names: another instance of the chosen player also
        // counts as running and prevents the "(not running)" row below.
        chosenRuns = chosenRuns || MprisPlayer::isSamePlayer(QString::fromStdString(lookup.chosen), busName);
    }
    if (!lookup.chosen.empty() && !chosenRuns) {
        // The looked-up player may be a different one, so its name is used only if its bus name
        // equals the chosen one. Otherwise the name comes from the chosen bus name.
        const std::string name = lookup.player.busName == lookup.chosen && !lookup.player.name.empty()
                                     ? lookup.player.name
                                     : MprisPlayer::shortName(QString::fromStdString(lookup.chosen)).toStdString();
        options.push_back({lookup.chosen, name + " (not running)"});
    }
    return options;
}

std::string playerSelection(const PlayerLookup& lookup) {
    if (lookup.chosen.empty()) return "";
    // Another instance of the chosen player stands in for it.
    const QString chosen = QString::fromStdString(lookup.chosen);
    for (const auto& player : lookup.running)
        if (player.busName == lookup.chosen) return lookup.chosen;
    if (lookup.player.running && MprisPlayer::isSamePlayer(chosen, QString::fromStdString(lookup.player.busName)))
        return lookup.player.busName;
    // This value matches the "(not running)" row that playerOptions adds at the end.
    return lookup.chosen;
}

bool playerPickerShown(const PlayerLookup& lookup) { return !lookup.running.empty(); }

std::string copyLinkLabel(bool copied) { return copied ? "Copied \u2713" : "Copy link"; }

std::string copySheetLinkLabel(bool copied) { return copied ? "Link Copied \u2713" : "Copy Link"; }

PairingQR pairingQR(bool storeConfigured, const std::string& browserLink) {
    return !storeConfigured && !browserLink.empty() ? PairingQR::browserLink : PairingQR::joinLink;
}

std::string pairingSubtitle(PairingQR qr, bool storeConfigured) {
    if (qr == PairingQR::browserLink) return "Scan with your phone\u2019s camera to sing from its browser.";
    if (storeConfigured) return "Scan with Quaverly on your iPhone.";
    return "Join from a Linux machine with quaverly-singer and the link under \u201CConnect manually\u201D.";
}

std::string pairingQRName(PairingQR qr) {
    return qr == PairingQR::browserLink ? "Singer page QR code" : "Pairing QR code";
}

// For a link that is not empty, this is true exactly when pairingQR picks the join link, so the
// browser link is either the QR code or the text beside it.
bool offersBrowserLink(bool storeConfigured, const std::string& browserLink) {
    return storeConfigured && !browserLink.empty();
}

std::string pageProblem(const std::string& browserLink, const std::string& error) {
    return browserLink.empty() ? error : std::string();
}

std::string advertisingProblem(bool running, bool advertisingFailed) {
    if (!running || !advertisingFailed) return {};
    return "Singers can\u2019t find this room on the network: start the Avahi daemon, or join with the "
           "address under \u201CConnect manually\u201D.";
}

std::string hostAndPort(const std::string& address, std::uint16_t port) {
    // Half an address is useless to type in, so a missing part empties the whole text.
    if (address.empty() || port == 0) return {};
    return address + ":" + std::to_string(port);
}

std::string joinLinkHostNote(bool namePublished, const std::string& address) {
    if (namePublished || address.empty()) return {};
    return "No network name is published for this computer, so the join link uses its address, " + address + ".";
}

PhoneTexts phoneTexts(bool storeConfigured) {
    if (storeConfigured)
        return {.idleSubtitle = "Get Lyrebell on your iPhone, then start a room to sing together.",
                .phoneButton = "Get iPhone app",
                .storeHeading = "IPHONE APP",
                .storeTitle = "Scan to download",
                .storeInstruction = "Point your iPhone Camera here to open Lyrebell on the App Store.",
                .sheetTitle = "Get Lyrebell on iPhone",
                .sheetInstruction = "Scan this QR code with your iPhone\u2019s Camera app to download Lyrebell "
                                    "from the App Store.",
                .sheetQRName = "Lyrebell iPhone App Store QR code",
                .certificateSteps = ""};
    // Phones meet a page with a certificate no authority signed: say so before the warning scares
    // anyone off, and which buttons lead past it (Chrome's words first, then Safari's).
    const std::string steps =
        "Your phone\u2019s browser warns that the connection is not private, because the page uses this "
        "computer\u2019s own certificate. Tap \u201CAdvanced\u201D (or \u201CShow Details\u201D), then "
        "\u201CProceed\u201D (or \u201Cvisit this website\u201D), and allow the microphone.";
    // The same steps fill two fields, so the card's instruction and the separate certificate text
    // cannot drift apart. Designated initializers must keep the order in which PhoneTexts declares
    // its fields.
    return {.idleSubtitle = "Start a room, then scan its QR code with your phone\u2019s camera to sing together.",
            .phoneButton = "Sing from your phone",
            .storeHeading = "PHONE BROWSER",
            .storeTitle = "Sing from your phone",
            .storeInstruction = steps,
            .sheetTitle = "Sing from your phone",
            .sheetInstruction = "Scan the room\u2019s QR code with your phone\u2019s camera: the singer page opens "
                                "in its browser, no app needed.",
            .sheetQRName = "Singer page QR code",
            .certificateSteps = steps};
}

std::string sheetHint(bool storeConfigured, const std::string& browserLink) {
    if (storeConfigured || !browserLink.empty()) return {};
    return "Start a session to show the room\u2019s QR code here.";
}

}  // namespace quaverly::HostViewLogic
