#pragma once
// The host's windows: one QML engine showing the one view model in as many windows as the user
// opens (Ctrl+N), each with its own copy labels (WindowCopyState). Main thread only; the windows
// go before the engine, and the engine before the model it shows.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

class QQmlApplicationEngine;
class QQmlContext;
class QQuickWindow;
class QWindow;

namespace quaverly {

class HostViewModel;
class QuaverlyTheme;

class HostWindows : public QObject {
    Q_OBJECT

public:
    // Contract: a QGuiApplication exists.
    HostWindows(HostViewModel& view, QuaverlyTheme& theme, QObject* parent = nullptr);
    ~HostWindows() override;

    // Opens another window on the same model; the new window, or null if it could not be made.
    Q_INVOKABLE QQuickWindow* open();
    // The windows opened and not yet destroyed, shown or not, in the order they were opened.
    int count() const;
    QQuickWindow* window(int index) const;
    QQmlApplicationEngine& engine() { return *engine_; }

private:
    // The music player is polled while at least one window is shown.
    void updatePolling();

    // One opened window: made from its own context (a child of the engine's, holding the window's
    // copy labels), which is owned here, like the window itself.
    struct Opened {
        QPointer<QQuickWindow> window;
        QQmlContext* context = nullptr;
    };

    HostViewModel* view_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::vector<Opened> opened_;
    std::vector<QPointer<QWindow>> windows_;  // as windows: they also report while being destroyed
};

// The brand mark at `pixels` square: the source scaled to fit, centred, clipped to corners rounded
// by 0.22 of the edge; a transparent square of that size where the source is null, so that the
// mark still takes its space.
QImage brandMarkImage(const QImage& source, int pixels);

// The application icon from the "AppIcon" resource when there is one; nothing is said otherwise.
void setApplicationIcon();

}  // namespace quaverly
