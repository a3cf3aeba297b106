#include "app/HostViewModel.h"

#include <QDesktopServices>
#include <QUrl>
#include <QVariantMap>

#include "app/HostModel.h"
#include "app/HostViewLogic.h"
#include "app/QRCodeImage.h"
#include "app/SymbolGlyphs.h"
#include "player/SpotifyController.h"
#include "session/Clock.h"

namespace quaverly {

namespace {
QString text(const std::string& value) { return QString::fromStdString(value); }
}  // namespace

HostViewModel::HostViewModel(std::shared_ptr<HostModel> model, QObject* parent)
    : HostViewModel(std::move(model), Options{}, parent) {}

// Members are initialized in declaration order, so appStoreURL_ must be declared before storeQR_,
// which reads it. The model's ready picture is reused when the link is the model's own; only a
// different link has a new one made. An option that is set but empty still overrides the model's
// link, because value_or looks only at presence.
HostViewModel::HostViewModel(std::shared_ptr<HostModel> model, Options options, QObject* parent)
    : QObject(parent), model_(std::move(model)),
      appStoreURL_(options.appStoreURL.value_or(HostModel::appStoreURL())),
      storeQR_(appStoreURL_ == HostModel::appStoreURL() ? HostModel::appStoreQRImage()
                                                        : makeQRImage(appStoreURL_, HostModel::qrPoints)) {
    // The braces deduce a single pointer type, so a signal with other parameters cannot join this
    // list and needs its own connect.
    for (auto signal : {&HostModel::snapshotChanged, &HostModel::levelChanged, &HostModel::spotifyInfoChanged,
                        &HostModel::checkingSpotifyChanged, &HostModel::speakersChanged, &HostModel::speakerChanged,
                        &HostModel::playersChanged})
        connect(model_.get(), signal, this, &HostViewModel::changed);
    connect(model_.get(), &HostModel::advertisingChanged, this, &HostViewModel::changed);
    // The serial must rise before changed() goes out, because views read the URLs again during
    // that signal. With an unchanged URL, Qt Quick's image cache could keep showing the previous
    // code. Passing this as context ends the connection when the view model is destroyed.
    connect(model_.get(), &HostModel::joinURIChanged, this, [this] {
        ++qrSerial_;
        emit changed();
    });
}

bool HostViewModel::running() const { return model_->snapshot().running; }

// Keyed on the image, not on the code: a code whose link cannot be made (a host name the link
// cannot carry) has no QR code to show, and a blank square would stand where it belongs.
int HostViewModel::roomState() const {
    // The enum leaves as a number: pairing is 0, waiting 1 and idle 2. Reordering RoomState would
    // change what views receive.
    return int(HostViewLogic::roomState(pairingQRImage().has_value(), model_->snapshot()));
}

// The choice follows the link texts, not which images exist, so the result can be empty even if
// the other image is there.
std::optional<QImage> HostViewModel::pairingQRImage() const {
    return pairsInBrowser() ? model_->browserQRImage() : model_->qrImage();
}

QString HostViewModel::qrSource() const {
    if (!pairingQRImage()) return {};
    return QStringLiteral("image://quaverly/%1/%2")
        .arg(pairsInBrowser() ? QStringLiteral("browser") : QStringLiteral("join"))
        .arg(qrSerial_);
}

QString HostViewModel::code() const { return text(model_->snapshot().code); }
QString HostViewModel::waitingGlyph() const { return glyph(text(HostViewLogic::waitingTexts(model_->snapshot()).symbol)); }
QString HostViewModel::waitingTitle() const { return text(HostViewLogic::waitingTexts(model_->snapshot()).title); }
QString HostViewModel::waitingSubtitle() const { return text(HostViewLogic::waitingTexts(model_->snapshot()).subtitle); }
QString HostViewModel::badgeText() const { return text(HostViewLogic::badgeText(running())); }
// The filter applies only here: message() returns the text whether or not it should be shown, so a
// view has to check both.
bool HostViewModel::messageShown() const { return HostViewLogic::showsMessageLine(model_->snapshot().message); }
QString HostViewModel::message() const { return text(model_->snapshot().message); }
double HostViewModel::level() const { return model_->level(); }
void HostViewModel::setLevel(double level) { model_->setLevel(level); }
QString HostViewModel::levelText() const { return text(HostViewLogic::levelText(model_->level())); }

QVariantList HostViewModel::microphones() const {
    QVariantList rows;
    // There are two rows even in an empty room, and the slots 0 and 1 are the ones removeSlot
    // accepts.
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
    // The list is built by the same call as in pickerOptions(), so an index found here fits the
    // rows the view holds. Without a current speaker, "" matches row 0.
    const auto options = HostViewLogic::pickerOptions(model_->speakers(), model_->speaker());
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == selection) return int(i);
    // Reached when the current speaker is not among the listed ones, for example after it was
    // unplugged; no row is then selected.
    return -1;
}

QString HostViewModel::pickerHelp() const { return text(HostViewLogic::pickerHelp(model_->speaker())); }
QString HostViewModel::spotifyHeading() const { return text(HostViewLogic::spotifyHeading(model_->spotifyInfo())); }
QString HostViewModel::spotifyTitle() const { return text(model_->spotifyInfo().title); }
QString HostViewModel::spotifySubtitle() const { return text(HostViewLogic::spotifySubtitle(model_->spotifyInfo())); }
bool HostViewModel::spotifyButtonShown() const {
    return HostViewLogic::spotifyButtonShown(model_->spotifyInfo(), model_->spotify()->player());
}
QString HostViewModel::spotifyButtonLabel() const {
    // The running flag and the name come from the same player object, so the label cannot mix two
    // players.
    const auto& player = model_->spotify()->player();
    return text(HostViewLogic::spotifyButtonLabel(player.running, player.name));
}
bool HostViewModel::spotifyButtonEnabled() const { return !model_->checkingSpotify(); }

QVariantList HostViewModel::playerOptions() const {
    QVariantList options;
    for (const auto& option : HostViewLogic::playerOptions(model_->spotify()->lookup()))
        options.append(QVariantMap{{"value", text(option.value)}, {"text", text(option.text)}});
    return options;
}

int HostViewModel::playerIndex() const {
    const auto& lookup = model_->spotify()->lookup();
    const auto selection = HostViewLogic::playerSelection(lookup);
    // Selection and rows must come from the same lookup for the values to match. With two running
    // players and a chosen one that is not running, the rows are the follow entry, the two players
    // and the chosen one, so the index is 3.
    const auto options = HostViewLogic::playerOptions(lookup);
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == selection) return int(i);
    return -1;
}

bool HostViewModel::playerPickerShown() const { return HostViewLogic::playerPickerShown(model_->spotify()->lookup()); }
QString HostViewModel::appStoreURL() const { return text(appStoreURL_); }
bool HostViewModel::hasStoreQR() const { return storeQR_.has_value(); }

// The image, its URL and the join code under "Connect manually" all ask this one function, so they
// switch together when the browser link appears or goes.
bool HostViewModel::pairsInBrowser() const {
    return HostViewLogic::pairingQR(storeConfigured(), model_->browserURI()) == HostViewLogic::PairingQR::browserLink;
}

QString HostViewModel::pairingSubtitle() const {
    return text(HostViewLogic::pairingSubtitle(HostViewLogic::pairingQR(storeConfigured(), model_->browserURI()),
                                               storeConfigured()));
}

QString HostViewModel::pairingQRName() const {
    return text(HostViewLogic::pairingQRName(HostViewLogic::pairingQR(storeConfigured(), model_->browserURI())));
}

// The page's error is passed along even while a link exists; the logic then drops it.
QString HostViewModel::pageProblem() const {
    return text(HostViewLogic::pageProblem(model_->browserURI(), model_->browserSingers().error()));
}

QString HostViewModel::browserLink() const { return text(model_->browserURI()); }
bool HostViewModel::offersBrowserLink() const {
    return HostViewLogic::offersBrowserLink(storeConfigured(), model_->browserURI());
}

QString HostViewModel::joinLink() const {
    // The open code decides, not the link text, so no link is offered once the code is gone.
    // joinLinkHostNote relies on this to disappear at the same time.
    return model_->snapshot().code.empty() ? QString() : model_->joinURIText();
}

// Under "Connect manually" only while the pairing QR code is the browser link: otherwise that one
// already is the join link.
QString HostViewModel::joinQRSource() const {
    if (!pairsInBrowser() || !model_->qrImage()) return {};
    return QStringLiteral("image://quaverly/join/%1").arg(qrSerial_);
}

// The certificate belongs to the page: shown while the page offers its link.
QString HostViewModel::pageFingerprint() const {
    return model_->browserURI().empty() ? QString() : text(model_->browserSingers().fingerprint());
}

QString HostViewModel::advertisingProblem() const {
    const auto& advertising = model_->advertising();
    // No advertising result at all is not a failure. Only a result that is present but has no name
    // counts as one, and only while the room runs.
    return text(HostViewLogic::advertisingProblem(running(), advertising && !advertising->name));
}

// Only while a code is open: it is typed with them.
QString HostViewModel::hostAddress() const {
    if (model_->snapshot().code.empty()) return {};
    // A port of 0 also leaves this empty, even with a code open.
    return text(HostViewLogic::hostAndPort(model_->hostAddress(), model_->snapshot().port));
}

QString HostViewModel::joinLinkHostNote() const {
    if (joinLink().isEmpty()) return {};
    return text(HostViewLogic::joinLinkHostNote(model_->hostNamePublished(), model_->hostAddress()));
}

QString HostViewModel::idleSubtitle() const { return text(HostViewLogic::phoneTexts(storeConfigured()).idleSubtitle); }
QString HostViewModel::phoneButtonLabel() const { return text(HostViewLogic::phoneTexts(storeConfigured()).phoneButton); }
QString HostViewModel::storeHeading() const { return text(HostViewLogic::phoneTexts(storeConfigured()).storeHeading); }
QString HostViewModel::storeTitle() const { return text(HostViewLogic::phoneTexts(storeConfigured()).storeTitle); }
QString HostViewModel::storeInstruction() const {
    return text(HostViewLogic::phoneTexts(storeConfigured()).storeInstruction);
}
QString HostViewModel::certificateSteps() const {
    return text(HostViewLogic::phoneTexts(storeConfigured()).certificateSteps);
}
QString HostViewModel::sheetTitle() const { return text(HostViewLogic::phoneTexts(storeConfigured()).sheetTitle); }
QString HostViewModel::sheetInstruction() const {
    return text(HostViewLogic::phoneTexts(storeConfigured()).sheetInstruction);
}
QString HostViewModel::sheetQRName() const { return text(HostViewLogic::phoneTexts(storeConfigured()).sheetQRName); }

QString HostViewModel::sheetQRSource() const {
    // The store URL needs no serial because its picture does not change after construction. If no
    // picture could be made, the source stays empty rather than naming an image that does not
    // exist.
    if (storeConfigured()) return hasStoreQR() ? QStringLiteral("image://quaverly/store") : QString();
    if (model_->browserURI().empty()) return {};
    return QStringLiteral("image://quaverly/browser/%1").arg(qrSerial_);
}

QString HostViewModel::sheetLink() const { return storeConfigured() ? appStoreURL() : browserLink(); }
QString HostViewModel::sheetHint() const { return text(HostViewLogic::sheetHint(storeConfigured(), model_->browserURI())); }

// The prefixes must stay in step with the URLs built in qrSource, joinQRSource and sheetQRSource.
// The serial after the slash is not read: "join/3" and "join/4" both return the current picture,
// so a late request gets the newest code. An unknown id gives no image.
std::optional<QImage> HostViewModel::image(const QString& id) const {
    if (id == QLatin1String("store")) return storeQR_;
    if (id.startsWith(QLatin1String("join/"))) return model_->qrImage();
    if (id.startsWith(QLatin1String("browser/"))) return model_->browserQRImage();
    return std::nullopt;
}

void HostViewModel::setPolling(bool polling) {
    // Asking for the current state does nothing, so turning polling on twice neither replaces the
    // running timer nor emits the signal again.
    if (polling == this->polling()) return;
    if (polling) {
        // Dividing by 1000.0 keeps fractions of a second: 1500 ms would become 1.5, where integer
        // division gives 1.
        poll_ = model_->options().clock->schedule(this, pollMs / 1000.0, true, [this] { model_->refreshSpotify(); });
        // Refreshing at once spares the view from showing old playback state until the first tick.
        model_->refreshSpotify();
    } else {
        // The timer has to be cancelled while the handle still exists, since reset() gives it up.
        poll_->cancel();
        poll_.reset();
    }
    emit pollingChanged();
}

QString HostViewModel::glyph(const QString& symbol) {
    const auto code = SymbolGlyphs::glyph(symbol.toStdString());
    // QChar holds one UTF-16 unit, so a glyph's code must lie at or below U+FFFF. A symbol without
    // a glyph gives an empty string.
    return code ? QString(QChar(*code)) : QString();
}

void HostViewModel::toggleSession() {
    // The model's state at the moment of the click decides, not the label the button had.
    if (running()) model_->endSession();
    else model_->start();
}

void HostViewModel::removeSlot(int slot) {
    // The range is checked before the cast because a slot of -1 would turn into 4294967295.
    if (slot == 0 || slot == 1) model_->removeSlot(std::uint32_t(slot));
}

void HostViewModel::pickSpeaker(const QString& uid) {
    // The system default entry has no uid: choosing it stores nothing.
    if (!uid.isEmpty()) model_->pickSpeaker(uid.toStdString());
}

// Muting is simply level 0. The earlier level is not remembered here.
void HostViewModel::muteOutput() { model_->setLevel(0); }
void HostViewModel::enableSpotify() { model_->enableSpotify(); }
// Unlike in pickSpeaker, an empty name is passed on: it is the value of the first row and means
// following whichever player is active.
void HostViewModel::pickPlayer(const QString& busName) { model_->pickPlayer(busName.toStdString()); }

void HostViewModel::openAppStore() {
    if (storeConfigured()) QDesktopServices::openUrl(QUrl(appStoreURL()));
}

}  // namespace quaverly
