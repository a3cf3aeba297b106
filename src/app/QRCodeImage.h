#pragma once
// QR codes of texts (correction level M): as an image with 8 by 8 pixels per module, and as
// characters for a terminal.
#include <QImage>
#include <optional>
#include <string>

namespace quaverly {

// Nothing for an empty text or one too long to encode. The image is shown at `points` by `points`
// device-independent pixels (its device pixel ratio says so); a light quiet zone of four modules
// surrounds the code so that cameras find it on any background.
std::optional<QImage> makeQRImage(const std::string& text, int points);

// An image of makeQRImage redrawn with a whole number of pixels per module, as near `pixels` by
// `pixels` as that allows (at most a sixteenth over; one pixel per module at least): a scale by a fraction draws some modules a
// pixel wider than others, or with grey edges when smoothed, and cameras read that less well. The
// device pixel ratio is the caller's to set.
QImage fitQRImage(const QImage& image, int pixels);

// Two modules per character cell (half blocks), dark on light in explicit colours so that it scans
// on light and dark terminals alike; empty if the text cannot be encoded.
std::string terminalQRCode(const std::string& text);

}  // namespace quaverly
