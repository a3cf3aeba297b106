#include "app/HostWindows.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickImageProvider>
#include <QQuickWindow>

#include "app/HostModel.h"
#include "app/HostViewModel.h"
#include "app/QuaverlyTheme.h"

namespace quaverly {

namespace {
// "join/<serial>": the join link's QR code; "store": the phone app's store page.
class QRImageProvider : public QQuickImageProvider {
public:
    explicit QRImageProvider(std::weak_ptr<HostModel> model)
        : QQuickImageProvider(QQuickImageProvider::Image), model_(std::move(model)) {}

    QImage requestImage(const QString& id, QSize* size, const QSize&) override {
        std::optional<QImage> image;
        if (id == QLatin1String("store")) image = HostModel::appStoreQRImage();
        else if (auto model = model_.lock(); model && id.startsWith(QLatin1String("join/"))) image = model->qrImage();
        if (!image) return {};
        if (size) *size = image->size();
        return *image;
    }

private:
    // Images are asked for on the scene graph's thread; the model is read on the main thread, where
    // the software and threaded renderers both call this for the images of a window being built.
    std::weak_ptr<HostModel> model_;
};
}  // namespace

HostWindows::HostWindows(HostViewModel& view, QuaverlyTheme& theme, QObject* parent)
    : QObject(parent), engine_(std::make_unique<QQmlApplicationEngine>()) {
    engine_->addImageProvider(QStringLiteral("quaverly"), new QRImageProvider(view.model()));
    engine_->rootContext()->setContextProperty(QStringLiteral("host"), &view);
    engine_->rootContext()->setContextProperty(QStringLiteral("theme"), &theme);
    engine_->rootContext()->setContextProperty(QStringLiteral("windows"), this);
}

HostWindows::~HostWindows() = default;

QQuickWindow* HostWindows::open() {
    const auto before = engine_->rootObjects().size();
    engine_->load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    const auto roots = engine_->rootObjects();
    if (roots.size() == before) return nullptr;
    return qobject_cast<QQuickWindow*>(roots.back());
}

int HostWindows::count() const { return int(engine_->rootObjects().size()); }

QQuickWindow* HostWindows::window(int index) const {
    const auto roots = engine_->rootObjects();
    return index >= 0 && index < roots.size() ? qobject_cast<QQuickWindow*>(roots[index]) : nullptr;
}

void setApplicationIcon() {
    const QString icon = QStringLiteral(":/qml/AppIcon.png");
    if (QFile::exists(icon)) QGuiApplication::setWindowIcon(QIcon(icon));
}

}  // namespace quaverly
