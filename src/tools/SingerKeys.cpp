/*
 * Switches the terminal on standard input to key-by-key reading, turns the bytes it knows into
 * commands for the handler, and puts the old mode back at the end. The event loop calls readKeys()
 * when input is waiting.
 */
#include "tools/SingerKeys.h"

#include <unistd.h>

namespace quaverly {

bool SingerKeys::available() {
    return ::isatty(STDIN_FILENO) == 1;
}

SingerKeys::SingerKeys(std::function<void(Command)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        termios raw = saved_;
        // ISIG stays on, which is what keeps Ctrl-C working.
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Remembered so that the destructor restores only a mode that was really changed.
        restore_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readKeys(); });
}

SingerKeys::~SingerKeys() {
    notifier_.reset();
    if (restore_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::optional<SingerKeys::Command> SingerKeys::commandOf(char key) {
    switch (key) {
    case 'm': case 'M': return Command::toggleMute;
    case '+': case '=': return Command::boostUp;
    case '-': case '_': return Command::boostDown;
    case 'b': case 'B': return Command::previous;
    case ' ': return Command::playPause;
    case 'n': case 'N': return Command::next;
    case 'q': case 'Q': return Command::leave;
    default: return std::nullopt;
    }
}

void SingerKeys::readKeys() {
    char keys[64];
    // Several keys may be waiting at once: "++q" boosts twice, then leaves.
    const ssize_t count = ::read(STDIN_FILENO, keys, sizeof keys);
    // End of input stays readable, so a notifier left enabled would keep firing.
    if (count <= 0) {
        // The terminal went away: no more keys (Ctrl-C and --seconds still end the singer).
        notifier_->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < count; ++i)
        if (auto command = commandOf(keys[i])) handler_(*command);
}

}  // namespace quaverly
