/*
 * Writes a singer's status as plain lines or as JSON, and picks the display for a Kind. show() is
 * called many times a second, so both displays defined here remember what they last printed and
 * stay silent until it differs.
 */
#include "tools/SingerDisplay.h"

#include <cstdio>
#include <optional>

#include "tools/SingerStatusJson.h"
#include "tools/SingerTerminalView.h"

namespace quaverly {

namespace {

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, because output to a pipe or file would otherwise sit in the buffer.
    std::fflush(stdout);
}

// Status lines as they change, for logs and scripts that read plain text.
class LineDisplay : public SingerDisplay {
public:
    void show(const SingerStatus& status) override {
        std::string line = status.snapshot.message;
        if (status.snapshot.controlError) line += " (" + *status.snapshot.controlError + ")";
        if (line != lastLine_) {
            say(line);
            lastLine_ = line;
        }
        if (status.notice && status.notice != lastNotice_) say(*status.notice);
        // Also stored when empty, so a notice that is cleared and then returns is printed again.
        lastNotice_ = status.notice;
    }
    void say(const std::string& line) override { writeLine("quaverly-singer: " + line); }

private:
    std::string lastLine_;
    std::optional<std::string> lastNotice_;
};

// One JSON object per change; a change of the level alone is not printed.
class JsonDisplay : public SingerDisplay {
public:
    void show(const SingerStatus& status) override {
        // The level is left out of the comparison only; the printed object carries its current
        // value.
        SingerStatus withoutLevel = status;
        withoutLevel.inputLevelDB.reset();
        auto key = singerStatusToJson(withoutLevel).dump();
        if (key == last_) return;
        last_ = std::move(key);
        writeLine(singerStatusToJson(status).dump());
    }
    void say(const std::string&) override {}

private:
    std::string last_;
};

}  // namespace

std::string SingerDisplay::slotName(std::uint32_t slot) {
    // Widened before adding: slot 4294967295 gives 4294967296, where 32 bits would wrap to 0.
    return "Microphone " + std::to_string(std::uint64_t(slot) + 1);
}

std::unique_ptr<SingerDisplay> SingerDisplay::make(Kind kind) {
    switch (kind) {
    case Kind::lines: return std::make_unique<LineDisplay>();
    case Kind::json: return std::make_unique<JsonDisplay>();
    case Kind::terminal: return std::make_unique<SingerTerminalView>();
    }
    // Reached only by a value outside the enum.
    return std::make_unique<LineDisplay>();
}

}  // namespace quaverly
