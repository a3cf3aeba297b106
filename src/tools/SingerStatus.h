#pragma once
// What quaverly-singer shows: the session client's latest snapshot and what the singer program
// adds to it (where the voice comes from, its level, its own notices).
#include <optional>
#include <string>

#include "session/ClientSnapshot.h"

namespace quaverly {

struct SingerStatus {
    ClientSnapshot snapshot;
    std::string input;                  // where the voice comes from
    std::optional<float> inputLevelDB;  // the voice's recent peak in dBFS; nothing while silent or unknown
    std::optional<std::string> notice;  // the singer program's latest notice (a capture fault, …)
};

}  // namespace quaverly
