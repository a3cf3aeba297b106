#include "app/SymbolGlyphs.h"

#include <array>
#include <utility>

namespace quaverly::SymbolGlyphs {

namespace {
// Material Icons code points, by the names the views use.
constexpr std::array<std::pair<std::string_view, char16_t>, 13> table{{
    {"mic", 0xE02A},                       // mic_none: an outline, nobody connected
    {"mic.fill", 0xE029},                  // mic
    {"mic.slash", 0xE02B},                 // mic_off
    {"mic.slash.fill", 0xE02B},            // mic_off
    {"person.2.fill", 0xE7EF},             // group
    {"speaker.wave.2", 0xE050},            // volume_up
    {"music.note", 0xE405},                // music_note
    {"xmark.circle", 0xE888},              // highlight_off
    {"iphone.and.arrow.forward", 0xE0E7},  // mobile_screen_share
    {"arrow.up.right", 0xE89E},            // open_in_new
    {"chevron.right", 0xE5CC},             // chevron_right: a disclosure, closed
    {"chevron.down", 0xE5CF},              // expand_more: a disclosure, open
    {"chevron.up.chevron.down", 0xE5D7},   // unfold_more: a pop-up menu
}};
}  // namespace

std::optional<char16_t> glyph(std::string_view symbol) {
    for (const auto& [name, code] : table)
        if (name == symbol) return code;
    return std::nullopt;
}

}  // namespace quaverly::SymbolGlyphs
