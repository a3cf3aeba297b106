#pragma once
// Every decision the host window shows, as plain functions of the model's state, so that views
// only lay out and bind, and tests call the decisions directly.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/OutputSpeaker.h"
#include "core/PlaybackInfo.h"
#include "player/PlayerLookup.h"
#include "session/HostSnapshot.h"

namespace quaverly::HostViewLogic {

// The pairing card's three states: the QR code, a room being prepared (or full), or idle.
enum class RoomState { pairing, waiting, idle };
RoomState roomState(bool hasQRImage, const HostSnapshot& snapshot);

// The waiting state's symbol, title and subtitle: both singers connected, or the room starting.
struct WaitingTexts {
    std::string symbol, title, subtitle;
};
WaitingTexts waitingTexts(const HostSnapshot& snapshot);

// The red message line: only texts that say something is unavailable or could not be done.
bool showsMessageLine(const std::string& message);

// The room badge.
std::string badgeText(bool running);

// "75%" for 0.755: the level as a whole percentage, truncated.
std::string levelText(double level);
// "+12" for 12.9: the boost as a whole number of dB, truncated, always signed with "+".
std::string gainText(float vocalGainDB);

// The singer in a slot: the first entry of the snapshot with that id.
const SingerSnapshot* singerInSlot(const HostSnapshot& snapshot, std::uint32_t slot);

struct MicrophoneRow {
    std::string symbol;  // "mic", "mic.slash.fill" or "mic.fill"
    std::string name;    // the singer's name, or "Microphone 1"/"Microphone 2"
    std::string status;  // "Not connected", "Muted" or "Live · +12 dB"
    bool connected = false;
    std::string disconnectLabel;  // "Disconnect microphone 1"
};
MicrophoneRow microphoneRow(const HostSnapshot& snapshot, std::uint32_t slot);

// The speaker picker: options (value = uid, "" for the system default) and the selection.
inline constexpr char systemDefaultOutput[] = "System default output";
struct PickerOption {
    std::string value, text;
    bool operator==(const PickerOption&) const = default;
};
std::vector<PickerOption> pickerOptions(std::span<const OutputSpeaker> speakers,
                                        const std::optional<OutputSpeaker>& current);
std::string pickerSelection(const std::optional<OutputSpeaker>& current);
std::string pickerHelp(const std::optional<OutputSpeaker>& current);

// The music card. The player is named as it names itself (PlayerPresence::name).
std::string spotifyHeading(const PlaybackInfo& info);
std::string spotifySubtitle(const PlaybackInfo& info);
// The button opens the player or enables its controls; without any player to name there is none.
bool spotifyButtonShown(const PlaybackInfo& info, const PlayerPresence& player);
std::string spotifyButtonLabel(bool playerRunning, const std::string& playerName);
// The music player picker: following whichever player is active (value ""), then each running
// player by its name (with its bus name's last part where two share a name), then a chosen player
// that is not running. Shown while any player runs.
inline constexpr char followActivePlayer[] = "Whichever player is playing";
std::vector<PickerOption> playerOptions(const PlayerLookup& lookup);
std::string playerSelection(const PlayerLookup& lookup);
bool playerPickerShown(const PlayerLookup& lookup);

// The copy buttons' labels while the link was just copied, and otherwise.
std::string copyLinkLabel(bool copied);       // the store card
std::string copySheetLinkLabel(bool copied);  // the phone-app sheet

// Where a singer finds the room. A build that names the phone app's store page keeps the app's
// pairing (its QR code is the join link) and offers the browser link beside it. A build without
// one has no app to send people to: phones' cameras open the singer page in their browser, and the
// join link for our own singers stays under "Connect manually". Without a browser link (the page
// is off, or no code is open) the join link's QR code is shown as before.
enum class PairingQR { joinLink, browserLink };
PairingQR pairingQR(bool storeConfigured, const std::string& browserLink);
// Without a store there is no phone app to scan the join link with: it is for quaverly-singer.
std::string pairingSubtitle(PairingQR qr, bool storeConfigured);
std::string pairingQRName(PairingQR qr);  // what assistive technology reads for it
// The page's store-configured offer: the browser link as text beside the app's QR code.
bool offersBrowserLink(bool storeConfigured, const std::string& browserLink);
// Why the page is missing, shown only while there is no browser link.
std::string pageProblem(const std::string& browserLink, const std::string& error);

// An open room that DNS-SD does not announce (no daemon, or it refused): singers looking for rooms
// nearby do not see it. One line with what to do; empty otherwise.
std::string advertisingProblem(bool running, bool advertisingFailed);
// How to reach the room by hand, beside the code: "192.168.1.20:7000"; empty without a port.
std::string hostAndPort(const std::string& address, std::uint16_t port);
// Under the join link while it names this computer by its address, because no name is published.
std::string joinLinkHostNote(bool namePublished, const std::string& address);

// The texts about getting onto a phone: the idle card, the header button and its sheet.
struct PhoneTexts {
    std::string idleSubtitle;
    std::string phoneButton;
    std::string storeHeading, storeTitle, storeInstruction;
    std::string sheetTitle, sheetInstruction;
    std::string sheetQRName;
    // Without a store: the browser's certificate warning and how to pass it, in two sentences.
    std::string certificateSteps;
};
PhoneTexts phoneTexts(bool storeConfigured);
// The sheet without a store, while no room offers a browser link.
std::string sheetHint(bool storeConfigured, const std::string& browserLink);

}  // namespace quaverly::HostViewLogic
