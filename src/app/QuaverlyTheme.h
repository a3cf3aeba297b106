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
    // The text styles, in device-independent pixels, from the desktop's font (see normal()).
    Q_PROPERTY(int normal READ normal NOTIFY changed)
    // normal() over the body size the window was drawn for: QML sizes its titles and headings by
    // it (a binding on this property follows a font change; a call to scaled() would not).
    Q_PROPERTY(qreal scale READ scale NOTIFY changed)
    Q_PROPERTY(int title3 READ title3 NOTIFY changed)
    Q_PROPERTY(int body READ body NOTIFY changed)
    Q_PROPERTY(int callout READ callout NOTIFY changed)
    Q_PROPERTY(int subheadline READ subheadline NOTIFY changed)
    Q_PROPERTY(int caption READ caption NOTIFY changed)

public:
    // The window was drawn for body text at 13 pixels; every size follows the desktop's font from
    // there. Body, callout, subheadline and caption are all text a user reads (the pairing code,
    // links, hints, errors), so none is smaller than the desktop's normal size; they differ in
    // weight and colour. Titles and the small spaced headings scale with it.
    static constexpr int designBody = 13;

    // The application font's size in device-independent pixels (its pixel size, or its point size
    // at 96 per inch, as Qt Quick draws points); 13 without a GUI application.
    static int normal();
    static int title3() { return scaled(15); }
    static int body() { return normal(); }
    static int callout() { return normal(); }
    static int subheadline() { return normal(); }
    static int caption() { return normal(); }
    // A size the window was drawn at (with body text at 13), at the desktop's scale.
    static int scaled(int designSize);
    static qreal scale() { return qreal(normal()) / designBody; }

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

    bool follow_ = false;
    bool dark_ = false;
    std::optional<bool> portalDark_;  // the portal's preference, when it states one
};

}  // namespace quaverly
