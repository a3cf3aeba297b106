#include "app/WindowCopyState.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/HostModel.h"
#include "app/HostViewLogic.h"
#include "app/HostViewModel.h"
#include "session/Clock.h"

namespace quaverly {

WindowCopyState::WindowCopyState(HostViewModel& view, QObject* parent)
    : QObject(parent), view_(&view), clock_(view.model()->options().clock) {}

QString WindowCopyState::copyLinkLabel() const {
    return QString::fromStdString(HostViewLogic::copyLinkLabel(copied_));
}

QString WindowCopyState::sheetCopyLabel() const {
    return QString::fromStdString(HostViewLogic::copySheetLinkLabel(copied_));
}

void WindowCopyState::copyAppStoreLink() {
    if (view_) copy(view_->appStoreURL());
}

void WindowCopyState::copySheetLink() {
    if (view_) copy(view_->sheetLink());
}

void WindowCopyState::copy(const QString& link) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->clipboard()->setText(link);
    // Every copy starts its own two seconds and none cancels another: a second copy does not extend
    // the label of the first.
    copied_ = true;
    emit changed();
    // On the model's clock, so that tests can move time instead of waiting for it; the task goes
    // with this window's state.
    clock_->schedule(this, copiedMs / 1000.0, false, [this] {
        copied_ = false;
        emit changed();
    });
}

}  // namespace quaverly
