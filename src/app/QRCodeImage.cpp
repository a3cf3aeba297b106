/*
 * Turns a text into a module grid with libqrencode and draws it as a greyscale image or as
 * terminal characters. Both drawings read the grid through one lookup that adds the light border,
 * so they agree on size and margin. The refit works on the finished image alone and relies on its
 * fixed module size.
 */
#include "app/QRCodeImage.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace quaverly {

namespace {
constexpr int pixelsPerModule = 8;
constexpr int quietZone = 4;

struct Free {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using Code = std::unique_ptr<QRcode, Free>;

// Null for an empty text or a failed encoding. Version 0 lets the library pick the smallest symbol
// that fits.
Code encode(const std::string& text) {
    if (text.empty()) return nullptr;
    return Code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
}

// Coordinates start at the border's outer corner, and whatever falls outside the symbol is light.
// Only the lowest bit of a module's byte is its colour.
bool dark(const QRcode& code, int x, int y) {
    x -= quietZone;
    y -= quietZone;
    return x >= 0 && y >= 0 && x < code.width && y < code.width && (code.data[y * code.width + x] & 1);
}
}  // namespace

std::optional<QImage> makeQRImage(const std::string& text, int points) {
    const Code code = encode(text);
    if (!code || points <= 0) return std::nullopt;
    const int modules = code->width + 2 * quietZone;
    QImage image(modules * pixelsPerModule, modules * pixelsPerModule, QImage::Format_Grayscale8);
    if (image.isNull()) return std::nullopt;
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x)
            line[x] = dark(*code, x / pixelsPerModule, y / pixelsPerModule) ? 0 : 255;
    }
    // A 25-module code gives 33 modules and 264 pixels; shown at 132 points, the ratio is 2.
    image.setDevicePixelRatio(double(image.width()) / points);
    return image;
}

QImage fitQRImage(const QImage& image, int pixels) {
    const int modules = image.width() / pixelsPerModule;
    if (modules <= 0 || image.height() != image.width()) return image;
    // Up to a sixteenth over the size asked for: the image's own quiet zone is white, and the frame
    // around it takes the few extra pixels, while the next whole size down may be a fifth smaller.
    const int perModule = std::max(1, (pixels + pixels / 16) / modules);
    QImage fitted(modules * perModule, modules * perModule, QImage::Format_Grayscale8);
    if (fitted.isNull()) return image;
    const QImage source = image.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < fitted.height(); ++y) {
        // One sample per module, its top left pixel, is enough because modules are uniform.
        const uchar* from = source.constScanLine(y / perModule * pixelsPerModule);
        uchar* line = fitted.scanLine(y);
        for (int x = 0; x < fitted.width(); ++x) line[x] = from[x / perModule * pixelsPerModule];
    }
    return fitted;
}

std::string terminalQRCode(const std::string& text) {
    const Code code = encode(text);
    if (!code) return {};
    const int size = code->width + 2 * quietZone;
    // Black ink on a bright white ground, whatever the terminal's own colours are.
    const std::string colours = "\x1b[30;107m", reset = "\x1b[0m";
    std::string out;
    for (int y = 0; y < size; y += 2) {
        out += colours;
        for (int x = 0; x < size; ++x) {
            // The size is odd, so the last row has no lower module and its lower half stays light.
            const bool top = dark(*code, x, y), bottom = y + 1 < size && dark(*code, x, y + 1);
            out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
        }
        out += reset + "\n";
    }
    return out;
}

}  // namespace quaverly
