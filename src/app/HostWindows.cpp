#include "app/HostWindows.h"

#include <algorithm>

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickImageProvider>
#include <QQuickWindow>

#include "app/HostModel.h"
#include "app/HostViewModel.h"
#include "app/QRCodeImage.h"
#include "app/QuaverlyTheme.h"
#include "app/WindowCopyState.h"

namespace quaverly {

namespace {
// "join/<serial>": the join link's QR code; "browser/<serial>": the browser link's; "store": the
// phone app's store page; "brand": the brand mark, rounded, at the size asked for. QR codes come
// with a whole number of pixels per module, as near the size asked for as that allows.
class QRImageProvider : public QQuickImageProvider {
public:
    explicit QRImageProvider(HostViewModel& view) : QQuickImageProvider(QQuickImageProvider::Image), view_(&view) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
        if (id == QLatin1String("brand")) {
            static const QImage artwork(QStringLiteral(":/qml/BrandMark.png"));
            const int pixels = requested.isValid() ? std::max(requested.width(), requested.height()) : 128;
            QImage mark = brandMarkImage(artwork, pixels);
            if (size) *size = mark.size();
            return mark;
        }
        std::optional<QImage> image;
        if (view_) image = view_->image(id);
        if (!image) return {};
        // The window asks for its box in device pixels: modules of whole pixels, sharp at any scale.
        if (requested.isValid() && requested.width() > 0 && requested.height() > 0) {
            image = fitQRImage(*image, std::min(requested.width(), requested.height()));
            image->setDevicePixelRatio(1);
        }
        if (size) *size = image->size();
        return *image;
    }

private:
    // Images are asked for on the scene graph's thread; the model is read on the main thread, where
    // the software and threaded renderers both call this for the images of a window being built.
    // The view model may go before the engine that owns this.
    QPointer<HostViewModel> view_;
};
}  // namespace

HostWindows::HostWindows(HostViewModel& view, QuaverlyTheme& theme, QObject* parent)
    : QObject(parent), view_(&view), engine_(std::make_unique<QQmlApplicationEngine>()) {
    engine_->addImageProvider(QStringLiteral("quaverly"), new QRImageProvider(view));
    engine_->rootContext()->setContextProperty(QStringLiteral("host"), &view);
    engine_->rootContext()->setContextProperty(QStringLiteral("theme"), &theme);
    engine_->rootContext()->setContextProperty(QStringLiteral("windows"), this);
}

HostWindows::~HostWindows() {
    // The windows go before the engine, each before its context; the view model, which may outlive
    // this, is left as it is.
    for (const auto& window : windows_)
        if (window) disconnect(window, nullptr, this, nullptr);
    for (auto& opened : opened_) {
        delete opened.window.data();
        delete opened.context;
    }
}

QQuickWindow* HostWindows::open() {
    // Each window has a context of its own, so that what one window shows of its own (the copy
    // labels) is not another's.
    auto context = std::make_unique<QQmlContext>(engine_->rootContext());
    auto* copying = new WindowCopyState(*view_, context.get());
    context->setContextProperty(QStringLiteral("copying"), copying);
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    QObject* root = component.create(context.get());
    if (!root) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    auto* window = qobject_cast<QQuickWindow*>(root);
    if (!window) {
        delete root;
        return nullptr;
    }
    opened_.push_back(Opened{window, context.release()});
    windows_.emplace_back(window);
    connect(window, &QWindow::visibleChanged, this, &HostWindows::updatePolling);
    // Queued: by then the closed window no longer counts.
    connect(window, &QObject::destroyed, this, &HostWindows::updatePolling, Qt::QueuedConnection);
    updatePolling();
    return window;
}

void HostWindows::updatePolling() {
    std::erase_if(windows_, [](const QPointer<QWindow>& window) { return window.isNull(); });
    const bool shown =
        std::any_of(windows_.begin(), windows_.end(), [](const QPointer<QWindow>& window) { return window->isVisible(); });
    view_->setPolling(shown);
}

int HostWindows::count() const {
    return int(std::count_if(opened_.begin(), opened_.end(), [](const Opened& opened) { return !opened.window.isNull(); }));
}

QQuickWindow* HostWindows::window(int index) const {
    int at = 0;
    for (const auto& opened : opened_)
        if (opened.window && at++ == index) return opened.window;
    return nullptr;
}

QImage brandMarkImage(const QImage& source, int pixels) {
    pixels = std::max(pixels, 1);
    QImage mark(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::transparent);
    if (source.isNull()) return mark;
    const QSize fitted = source.size().scaled(pixels, pixels, Qt::KeepAspectRatio);
    const QRectF target(QPointF((pixels - fitted.width()) / 2.0, (pixels - fitted.height()) / 2.0), fitted);
    QPainter painter(&mark);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath corners;
    corners.addRoundedRect(QRectF(0, 0, pixels, pixels), pixels * 0.22, pixels * 0.22);
    painter.setClipPath(corners);
    painter.drawImage(target, source);
    return mark;
}

void setApplicationIcon() {
    const QString icon = QStringLiteral(":/qml/AppIcon.png");
    if (QFile::exists(icon)) QGuiApplication::setWindowIcon(QIcon(icon));
}

}  // namespace quaverly
