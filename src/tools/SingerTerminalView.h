#pragma once
// The singer's status on a few lines of a terminal, redrawn in place: status message, microphone
// (as the host names it), muted or live, boost, now playing, packets sent, a meter of the input
// level, the last control error and the keys. Event lines scroll above it.
#include <string>
#include <vector>

#include "tools/SingerDisplay.h"

namespace quaverly {

class SingerTerminalView : public SingerDisplay {
public:
    // What it shows for the session client's connectedText.
    static constexpr char connectedText[] = "Connected. Press m to start the microphone.";

    void show(const SingerStatus& status) override;
    void say(const std::string& line) override;
    void finish() override;

    // The lines drawn for a status (without control sequences), for a terminal of `width` columns.
    static std::vector<std::string> lines(const SingerStatus& status, int width);

private:
    void draw();
    void erase();

    std::vector<std::string> drawn_;   // what is on the screen now
    std::vector<std::string> current_; // what should be
};

}  // namespace quaverly
