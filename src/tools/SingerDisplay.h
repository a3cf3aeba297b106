#pragma once
// The three ways quaverly-singer shows what happens: status lines as they change (when the output
// is not a terminal), one JSON object per line (--json), or a few lines redrawn in place in a
// terminal. All run on the main thread and write to standard output.
#include <memory>
#include <string>

#include "tools/SingerStatus.h"

namespace quaverly {

class SingerDisplay {
public:
    enum class Kind { lines, json, terminal };

    static std::unique_ptr<SingerDisplay> make(Kind kind);
    virtual ~SingerDisplay() = default;

    // Every change of the status (level changes included; a display may skip what it does not show).
    virtual void show(const SingerStatus& status) = 0;
    // One event worth a line of its own ("Joined in slot 0", the cause of a teardown, the count of
    // packets sent). The JSON display leaves them out: its objects carry the same facts.
    virtual void say(const std::string& line) = 0;
    // The program ends: leave the terminal tidy.
    virtual void finish() {}
};

}  // namespace quaverly
