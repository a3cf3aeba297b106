/*
 * Formats a status as plain lines and redraws them in place with escape sequences. lines() makes
 * the text, show() redraws only when that text differs from what is drawn, and say() slips an
 * event line in above the block. The redraw rests on one rule: after drawing, the cursor stands
 * directly below the block and drawn_ has one entry per line of it, so moving up by its size
 * reaches the first line.
 */
#include "tools/SingerTerminalView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "session/SessionClient.h"

namespace quaverly {

namespace {

constexpr int meterWidth = 30;
constexpr float meterFloorDB = -60.0f;

int terminalWidth() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string decibels(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f dB", double(value));
    return text;
}

// Cuts a UTF-8 line to `width` code points, so that a long title does not wrap and break the redraw.
std::string fitted(const std::string& line, int width) {
    int count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where
        // the next character starts, so none is split: "a·b" at width 2 becomes "a·", three bytes.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++count > width) return line.substr(0, i);
    }
    return line;
}

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

std::vector<std::string> SingerTerminalView::lines(const SingerStatus& status, int width) {
    const ClientSnapshot& s = status.snapshot;
    std::vector<std::string> result;
    // The client's words are the phone's, which has a button for the microphone; here it is a key.
    result.push_back(s.message == SessionClient::connectedText ? std::string(connectedText) : s.message);
    std::string singer = s.slot ? slotName(*s.slot) : std::string("Not in the room");
    singer += s.isMuted ? " \u00b7 muted" : " \u00b7 LIVE";
    singer += " \u00b7 boost " + decibels(s.vocalGainDB);
    singer += " \u00b7 " + std::to_string(s.packetsSent) + " packets sent";
    result.push_back(singer);
    std::string playing = "Now playing: ";
    if (!s.playback.available) {
        playing += s.playback.reason ? "not available (" + *s.playback.reason + ")" : std::string("not available");
    } else {
        playing += s.playback.title;
        if (!s.playback.artist.empty()) playing += " \u2014 " + s.playback.artist;
        if (s.playback.isPlaying) playing += *s.playback.isPlaying ? " (playing)" : " (paused)";
    }
    result.push_back(playing);
    std::string meter = "Input: [";
    const float level = status.inputLevelDB.value_or(meterFloorDB);
    // Maps -60 to 0 dB onto 0 to 30 marks: -30 dB gives 15. The clamp keeps both repeat counts
    // below from going negative.
    const int filled = int(std::lround(std::clamp((level - meterFloorDB) / -meterFloorDB, 0.0f, 1.0f) * meterWidth));
    meter += std::string(std::size_t(filled), '#') + std::string(std::size_t(meterWidth - filled), '-') + "] ";
    meter += status.inputLevelDB ? decibels(*status.inputLevelDB) : std::string("silent");
    meter += " \u00b7 " + status.input;
    result.push_back(meter);
    result.push_back("Last control error: " + s.controlError.value_or("none"));
    if (status.notice) result.push_back(*status.notice);
    result.push_back("Keys: m mute \u00b7 +/- boost \u00b7 b previous \u00b7 space play/pause \u00b7 n next \u00b7 q leave");
    // One column stays free so that a full line does not reach the terminal's edge.
    for (auto& line : result) line = fitted(line, width - 1);
    return result;
}

void SingerTerminalView::show(const SingerStatus& status) {
    current_ = lines(status, terminalWidth());
    if (current_ != drawn_) draw();
}

void SingerTerminalView::say(const std::string& line) {
    erase();
    put("\x1b[2K" + line + "\r\n");
    // The event line now stands where the block began. Forgetting the block stops draw() from
    // moving up again and overwriting that line.
    drawn_.clear();
    draw();
}

void SingerTerminalView::finish() {
    drawn_.clear();  // the last status stays on the screen
    std::fflush(stdout);
}

void SingerTerminalView::erase() {
    // An empty block sends nothing, since terminals take a count of 0 as 1.
    if (!drawn_.empty()) put("\x1b[" + std::to_string(drawn_.size()) + "F");  // to the first drawn line
}

void SingerTerminalView::draw() {
    erase();
    for (const auto& line : current_) put("\x1b[2K" + line + "\r\n");
    // Lines left over from a longer block are cleared.
    if (drawn_.size() > current_.size()) {
        // Going from 7 lines to 6 blanks one line and moves back up by one, so the cursor again
        // rests directly below the block.
        for (std::size_t i = current_.size(); i < drawn_.size(); ++i) put("\x1b[2K\r\n");
        put("\x1b[" + std::to_string(drawn_.size() - current_.size()) + "F");
    }
    drawn_ = current_;
    std::fflush(stdout);
}

}  // namespace quaverly
