#pragma once
// The command line of quaverly-singer, read into what to do, what to join and how to sing.
#include <QStringList>
#include <optional>
#include <string>

#include "session/SessionClientEndpoint.h"

namespace quaverly {

struct SingerOptions {
    enum class Action { sing, listRooms, listInputs };
    enum class Voice { microphone, file, tone };

    Action action = Action::sing;
    // Where to join; nothing: browse the local network for rooms.
    std::optional<SessionClientEndpoint> endpoint;
    std::optional<std::string> roomName;  // when browsing: the room of this name
    std::string code;
    std::string name;                     // the login name unless given

    Voice voice = Voice::microphone;
    std::optional<std::string> input;     // microphone: this source, else the default one
    std::string file;                     // file: its path
    bool loop = false;                    // file: start again at its end
    double toneHertz = 0;                 // tone: its frequency

    bool unmute = false;                  // unmute as soon as the room is joined
    std::optional<float> boostDB;         // set this boost once joined
    std::optional<double> seconds;        // leave after this much voice (or time, while muted)
    bool json = false;                    // one JSON line per snapshot, no keys

    struct Outcome;
    // The options, or a message for the user (the help text or the version when asked for them).
    static Outcome parse(const QStringList& arguments);
    // The name of the user running this program ("Singer" when none can be found).
    static std::string loginName();
};

struct SingerOptions::Outcome {
    std::optional<SingerOptions> options;
    std::string message;
    bool ok = false;  // false: a usage error; true without options: the help or version was asked for
};

}  // namespace quaverly
