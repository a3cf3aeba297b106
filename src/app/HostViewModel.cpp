#include "app/HostViewModel.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>

#include "app/HostModel.h"
#include "app/HostViewLogic.h"
#include "app/SymbolGlyphs.h"
#include "player/SpotifyController.h"
#include "session/Clock.h"

namespace quaverly {

namespace {
QString text(const std::string& value) { return QString::fromStdString(value); }
}  // namespace

HostViewModel::HostViewModel(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
    for (auto signal : {&HostModel::snapshotChanged, &HostModel::levelChanged, &HostModel::spotifyInfoChanged,
                        &HostModel::checkingSpotifyChanged, &HostModel::speakersChanged, &HostModel::speakerChanged})
        connect(model_.get(), signal, this, &HostViewModel::changed);
    connect(model_.get(), &HostModel::joinURIChanged, this, [this] {
        ++qrSerial_;
        emit changed();
    });
}

bool HostViewModel::running() const { return model_->snapshot().running; }

int HostViewModel::roomState() const {
    return int(HostViewLogic::roomState(!model_->snapshot().code.empty(), model_->snapshot()));
}

QString HostViewModel::qrSource() const {
    if (model_->snapshot().code.empty()) return {};
    return QStringLiteral("image://quaverly/join/%1").arg(qrSerial_);
}

QString HostViewModel::code() const { return text(model_->snapshot().code); }
QString HostViewModel::waitingGlyph() const { return glyph(text(HostViewLogic::waitingTexts(model_->snapshot()).symbol)); }
QString HostViewModel::waitingTitle() const { return text(HostViewLogic::waitingTexts(model_->snapshot()).title); }
QString HostViewModel::waitingSubtitle() const { return text(HostViewLogic::waitingTexts(model_->snapshot()).subtitle); }
QString HostViewModel::badgeText() const { return text(HostViewLogic::badgeText(running())); }
bool HostViewModel::messageShown() const { return HostViewLogic::showsMessageLine(model_->snapshot().message); }
QString HostViewModel::message() const { return text(model_->snapshot().message); }
double HostViewModel::level() const { return model_->level(); }
void HostViewModel::setLevel(double level) { model_->setLevel(level); }
QString HostViewModel::levelText() const { return text(HostViewLogic::levelText(model_->level())); }

QVariantList HostViewModel::microphones() const {
    QVariantList rows;
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
        const auto row = HostViewLogic::microphoneRow(model_->snapshot(), slot);
        rows.append(QVariantMap{{"slot", int(slot)},
                                {"glyph", glyph(text(row.symbol))},
                                {"symbol", text(row.symbol)},
                                {"name", text(row.name)},
                                {"status", text(row.status)},
                                {"connected", row.connected},
                                {"disconnectLabel", text(row.disconnectLabel)}});
    }
    return rows;
}

QVariantList HostViewModel::pickerOptions() const {
    QVariantList options;
    for (const auto& option : HostViewLogic::pickerOptions(model_->speakers(), model_->speaker()))
        options.append(QVariantMap{{"value", text(option.value)}, {"text", text(option.text)}});
    return options;
}

int HostViewModel::pickerIndex() const {
    const auto selection = HostViewLogic::pickerSelection(model_->speaker());
    const auto options = HostViewLogic::pickerOptions(model_->speakers(), model_->speaker());
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == selection) return int(i);
    return -1;
}

QString HostViewModel::pickerHelp() const { return text(HostViewLogic::pickerHelp(model_->speaker())); }
QString HostViewModel::spotifyHeading() const { return text(HostViewLogic::spotifyHeading(model_->spotifyInfo())); }
QString HostViewModel::spotifyTitle() const { return text(model_->spotifyInfo().title); }
QString HostViewModel::spotifySubtitle() const { return text(HostViewLogic::spotifySubtitle(model_->spotifyInfo())); }
bool HostViewModel::spotifyButtonShown() const { return !model_->spotifyInfo().available; }
QString HostViewModel::spotifyButtonLabel() const {
    return text(HostViewLogic::spotifyButtonLabel(model_->spotify()->runningCheck()));
}
bool HostViewModel::spotifyButtonEnabled() const { return !model_->checkingSpotify(); }
QString HostViewModel::copyLinkLabel() const { return text(HostViewLogic::copyLinkLabel(copied())); }
QString HostViewModel::sheetCopyLabel() const { return text(HostViewLogic::copySheetLinkLabel(copied())); }
QString HostViewModel::appStoreURL() const { return text(HostModel::appStoreURL()); }
bool HostViewModel::hasStoreQR() const { return HostModel::appStoreQRImage().has_value(); }

void HostViewModel::setPolling(bool polling) {
    if (polling == this->polling()) return;
    if (polling) {
        poll_ = model_->options().clock->schedule(this, pollMs / 1000.0, true, [this] { model_->refreshSpotify(); });
        model_->refreshSpotify();
    } else {
        poll_->cancel();
        poll_.reset();
    }
    emit pollingChanged();
}

QString HostViewModel::glyph(const QString& symbol) {
    const auto code = SymbolGlyphs::glyph(symbol.toStdString());
    return code ? QString(QChar(*code)) : QString();
}

void HostViewModel::toggleSession() {
    if (running()) model_->endSession();
    else model_->start();
}

void HostViewModel::removeSlot(int slot) {
    if (slot == 0 || slot == 1) model_->removeSlot(std::uint32_t(slot));
}

void HostViewModel::pickSpeaker(const QString& uid) {
    // The system default entry has no uid: choosing it stores nothing.
    if (!uid.isEmpty()) model_->pickSpeaker(uid.toStdString());
}

void HostViewModel::muteOutput() { model_->setLevel(0); }
void HostViewModel::enableSpotify() { model_->enableSpotify(); }

void HostViewModel::copyAppStoreLink() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->clipboard()->setText(appStoreURL());
    // Every copy starts its own two seconds and none cancels another: a second copy does not extend
    // the label of the first.
    copied_ = true;
    emit changed();
    // On the model's clock, so that tests can move time instead of waiting for it.
    model_->options().clock->schedule(this, copiedMs / 1000.0, false, [this] {
        copied_ = false;
        emit changed();
    });
}

void HostViewModel::openAppStore() { QDesktopServices::openUrl(QUrl(appStoreURL())); }

}  // namespace quaverly
