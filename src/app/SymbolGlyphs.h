#pragma once
// The symbol names the window uses, mapped to glyphs of the Material Icons font (Debian's
// fonts-material-design-icons-iconfont): one table for every view.
#include <optional>
#include <string_view>

namespace quaverly::SymbolGlyphs {

inline constexpr char fontFamily[] = "Material Icons";

// The glyph (one UTF-16 code unit in the font's private use area) for a symbol name; nothing for
// a name the table does not know.
std::optional<char16_t> glyph(std::string_view symbol);

}  // namespace quaverly::SymbolGlyphs
