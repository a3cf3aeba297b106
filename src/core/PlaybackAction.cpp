/*
 * Maps playback actions to their wire text and back. The lookup from text compares against
 * playbackActionText, so each spelling stands in one place; a new action needs both a case in the
 * switch and an entry in the lookup's list.
 */
#include "core/PlaybackAction.h"

#include "core/Contract.h"

namespace quaverly {

std::optional<PlaybackAction> playbackActionFromText(std::string_view text) {
    for (PlaybackAction action : {PlaybackAction::previous, PlaybackAction::playPause, PlaybackAction::next}) {
        if (playbackActionText(action) == text) return action;
    }
    return std::nullopt;
}

std::string_view playbackActionText(PlaybackAction action) {
    switch (action) {
    case PlaybackAction::previous: return "previous";
    case PlaybackAction::playPause: return "playPause";
    case PlaybackAction::next: return "next";
    }
    QUAVERLY_UNREACHABLE("PlaybackAction out of range");
}

}  // namespace quaverly
