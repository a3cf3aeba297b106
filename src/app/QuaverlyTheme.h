#pragma once
// The application's named colours. Most follow the desktop's light or dark preference: the theme
// resolves them for the scheme in force and tells its views when the scheme changes, without a
// restart. The scheme comes from the desktop portal's colour-scheme setting while the portal states
// a preference, else from the application palette (a dark window colour means dark). Both are
// followed live: the portal's SettingChanged signal, a portal that starts (or restarts) after us,
// and the application's palette changes.
#include <QColor>
#include <QDBusMessage>
#include <QObject>
#include <cstdint>
#include <optional>

namespace quaverly {

class QuaverlyTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor brand READ brand NOTIFY changed)
    Q_PROPERTY(QColor onBrand READ onBrand NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor violet READ violet NOTIFY changed)
    Q_PROPERTY(QColor canvas READ canvas NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor control READ control NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor ink READ ink NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    // The text styles, in device-independent pixels.
    Q_PROPERTY(int title3 READ title3 CONSTANT)
    Q_PROPERTY(int body READ body CONSTANT)
    Q_PROPERTY(int callout READ callout CONSTANT)
    Q_PROPERTY(int subheadline READ subheadline CONSTANT)
    Q_PROPERTY(int caption READ caption CONSTANT)

public:
    // The text styles of a compact desktop window: body text and buttons at 13, secondary lines a
    // step or two below, the sheet's title a step above. Sizes the views give in numbers (titles,
    // headings) are not styles and stay where they are used.
    static constexpr int title3Size = 15;
    static constexpr int bodySize = 13;
    static constexpr int calloutSize = 12;
    static constexpr int subheadlineSize = 11;
    static constexpr int captionSize = 10;

    static int title3() { return title3Size; }
    static int body() { return bodySize; }
    static int callout() { return calloutSize; }
    static int subheadline() { return subheadlineSize; }
    static int caption() { return captionSize; }

    // Follows the desktop when `follow` (the application's theme); tests make fixed ones.
    explicit QuaverlyTheme(bool follow = true, QObject* parent = nullptr);

    // A 0xRRGGBB value as an opaque sRGB colour; adaptive colours pick by scheme.
    static QColor rgb(std::uint32_t value);
    static QColor adaptive(std::uint32_t darkValue, std::uint32_t otherValue, bool dark);

    bool dark() const { return dark_; }
    void setDark(bool dark);

    QColor brand() const { return rgb(0xEFFF10); }
    QColor onBrand() const { return rgb(0x23123F); }
    QColor accent() const { return adaptive(0xEFFF10, 0x506200, dark_); }
    QColor violet() const { return adaptive(0xB49AFF, 0x6333D5, dark_); }
    QColor canvas() const { return adaptive(0x141218, 0xF3F3F8, dark_); }
    QColor surface() const { return adaptive(0x211E29, 0xFDFDFF, dark_); }
    QColor control() const { return adaptive(0x302B3C, 0xECEBF4, dark_); }
    QColor outline() const { return adaptive(0x3C354B, 0xDDDCE7, dark_); }
    QColor ink() const { return adaptive(0xF1EDF8, 0x262134, dark_); }
    QColor secondary() const { return adaptive(0xB8AFC8, 0x696276, dark_); }
    // Errors and warnings, as text on a card or on the canvas: a deep red on light, a pale one on
    // dark, each at least 4.5:1 against both (a plain red is not on either).
    QColor warning() const { return adaptive(0xFF9A8F, 0xB3261E, dark_); }

    // The portal's setting: 1 prefers dark, 2 prefers light, anything else no preference.
    static std::optional<bool> darkFromPortalValue(std::uint32_t value);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // Takes the whole message: a slot with typed arguments connects only if QtDBus can look each
    // type up by name at that moment, and the arguments are checked here anyway.
    void portalSettingChanged(const QDBusMessage& message);

private:
    void followPalette();
    void watchPortal();
    void readPortalLater();
    void takePortalReply(const QDBusMessage& reply);

    bool dark_ = false;
    std::optional<bool> portalDark_;  // the portal's preference, when it states one
};

}  // namespace quaverly
