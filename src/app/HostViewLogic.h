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

// The music card.
std::string spotifyHeading(const PlaybackInfo& info);
std::string spotifySubtitle(const PlaybackInfo& info);
std::string spotifyButtonLabel(bool playerRunning);

// The copy buttons' labels while the link was just copied, and otherwise.
std::string copyLinkLabel(bool copied);       // the store card
std::string copySheetLinkLabel(bool copied);  // the phone-app sheet

}  // namespace quaverly::HostViewLogic
