#pragma once
// One singer in one room: joins with the session client, sends the voice (a microphone, a sound
// file or a tone) while live, shows every status on the display, takes the keys, and leaves on q,
// Ctrl-C, the end of --seconds or the end of a file that does not loop. Main thread only.
//
// Exit status of run(): 0 after leaving on its own, 1 when the room ended the connection (the
// display has said why), and 1 when the voice could not be opened.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <span>

#include "session/SessionClient.h"
#include "tools/SingerDisplay.h"
#include "tools/SingerKeys.h"
#include "tools/SingerOptions.h"

namespace quaverly {

class SingerCapture;
class VoicePacer;

class Singer : public QObject {
public:
    Singer(SingerOptions options, SessionClientEndpoint endpoint, SingerDisplay& display);
    ~Singer() override;

    // Opens the voice, joins and runs the event loop until the singer has left; the exit status.
    int run();
    // Leaves the room (as q does). Safe to call more than once.
    void leave();

private:
    std::optional<std::string> openVoice();
    void onSnapshot(const ClientSnapshot& snapshot);
    void onVoice(std::span<const float> samples);
    void onKey(SingerKeys::Command command);
    void onCaptureFault(const std::string& text);
    void followLive();
    void countTime();
    void refresh();

    SingerOptions options_;
    SessionClientEndpoint endpoint_;
    SingerDisplay& display_;
    std::shared_ptr<SessionClient> client_;
    std::unique_ptr<SingerCapture> capture_;
    std::unique_ptr<VoicePacer> pacer_;
    std::unique_ptr<SingerKeys> keys_;
    std::vector<float> fileSamples_;
    std::size_t filePosition_ = 0;
    double toneStep_ = 0;
    double tonePhase_ = 0;

    SingerStatus status_;
    bool joined_ = false;
    bool leaving_ = false;
    bool voiceRunning_ = false;
    bool wentLive_ = false;
    float boostTarget_ = 12.0f;
    float levelPeak_ = 0;            // the voice's peak since the last refresh
    std::uint64_t liveFrames_ = 0;   // voice handed to the client while live
    double mutedSeconds_ = 0;        // time joined and muted that counts towards --seconds
    QElapsedTimer sinceTick_;
    QTimer ticker_;                  // level meter and --seconds time
};

}  // namespace quaverly
