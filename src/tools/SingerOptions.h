#pragma once
// The command line of quaverly-singer, read into what to join and how to sing.
#include <QStringList>
#include <optional>
#include <string>

#include "session/SessionClientEndpoint.h"

namespace quaverly {

struct SingerOptions {
    SessionClientEndpoint endpoint;
    std::string code;
    std::string name = "Singer";
    std::optional<double> toneHertz;  // unmute and sing this sine
    std::optional<double> seconds;    // leave after this long (counted from ready, or from live with a tone)

    struct Outcome;
    // The options, or a message for the user (the help text when asked for it).
    static Outcome parse(const QStringList& arguments);
};

struct SingerOptions::Outcome {
    std::optional<SingerOptions> options;
    std::string message;
    bool ok = false;  // false: a usage error; true without options: the help was asked for
};

}  // namespace quaverly
