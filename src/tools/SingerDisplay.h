#pragma once
// The three ways quaverly-singer shows what happens: status lines as they change (when the output
// is not a terminal), one JSON object per line (--json), or a few lines redrawn in place in a
// terminal. All run on the main thread and write to standard output.
#include <cstdint>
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
    // One event worth a line of its own ("Joined as Microphone 1", the cause of a teardown, the
    // count of packets sent). The JSON display leaves them out: its objects carry the same facts.
    virtual void say(const std::string& line) = 0;
    // The program ends: leave the terminal tidy.
    virtual void finish() {}

    // A slot as the host names it for people: slot 0 is "Microphone 1".
    static std::string slotName(std::uint32_t slot);
};

}  // namespace quaverly
