#pragma once
// Sanitises text that travels between devices: drops every user-perceived character (grapheme
// cluster) that contains a control scalar (U+0000..U+001F or U+007F; a CR LF pair is one character
// and goes whole), then keeps at most `limit` characters and at most boundedTextBytes
// bytes of UTF-8, cutting only between characters. The byte bound keeps
// every message that carries such texts inside one control frame even when a character is a base
// with thousands of combining marks (any music file's tags can hold one). Invalid UTF-8 input
// becomes U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

#include <QString>

namespace quaverly {

// Lengths in characters that every sender and receiver applies.
inline constexpr std::size_t boundedTitleLength = 160;   // titles and artists
inline constexpr std::size_t boundedReasonLength = 240;  // any reason
inline constexpr std::size_t boundedNameLength = 32;     // singer names
// Room for 160 characters of any script, or 40 of the longest emoji sequences (25 bytes), yet a
// message with four bounded texts stays far below the 8192-byte frame.
inline constexpr std::size_t boundedTextBytes = 1024;

std::string boundedText(std::string_view text, std::size_t limit);
QString boundedText(const QString& text, std::size_t limit);

}  // namespace quaverly
