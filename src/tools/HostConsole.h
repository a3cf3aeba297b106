#pragma once
// The host without a window: opens a room, plays the singers' voices on the chosen speaker, lets
// them control the desktop music player, and prints the room's state, join link and QR code.
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "session/HostSnapshot.h"

namespace quaverly {

class SessionHost;
class SpotifyController;
class VoiceRenderer;

class HostConsole {
public:
    HostConsole();
    ~HostConsole();
    void start();
    // Ends the room and the voice output; `done` runs once the host has published its end.
    void stop();

private:
    std::optional<std::uint32_t> chosenSpeaker() const;
    void show(const HostSnapshot& snapshot);
    void refreshPlayback();

    std::shared_ptr<SessionHost> host_;
    std::shared_ptr<VoiceRenderer> renderer_;
    std::shared_ptr<SpotifyController> player_;
    QTimer playerPoll_;
    HostSnapshot shown_;
};

// The join link a singer's device opens: quaverly://join?host=…&port=…&code=…, with ".local"
// added to a host name that has no dot.
std::string joinLinkFor(const std::string& hostName, std::uint16_t port, const std::string& code);
// The QR code of `text` drawn with half-block characters for a terminal; empty if it cannot be made.
std::string terminalQRCode(const std::string& text);

}  // namespace quaverly
