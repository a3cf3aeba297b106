#pragma once
// What the host window binds to: the model's state turned into the texts, flags and lists the
// views show (every decision through HostViewLogic), and the window's actions. One per model,
// shared by every window; what belongs to one window (the copy labels) is in WindowCopyState.
// Main thread only.
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>
#include <string>

namespace quaverly {

class HostModel;
class ScheduledTask;

class HostViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(int roomState READ roomState NOTIFY changed)
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString waitingGlyph READ waitingGlyph NOTIFY changed)
    Q_PROPERTY(QString waitingTitle READ waitingTitle NOTIFY changed)
    Q_PROPERTY(QString waitingSubtitle READ waitingSubtitle NOTIFY changed)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
    Q_PROPERTY(bool messageShown READ messageShown NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(double level READ level WRITE setLevel NOTIFY changed)
    Q_PROPERTY(QString levelText READ levelText NOTIFY changed)
    Q_PROPERTY(QVariantList microphones READ microphones NOTIFY changed)
    Q_PROPERTY(QVariantList pickerOptions READ pickerOptions NOTIFY changed)
    Q_PROPERTY(int pickerIndex READ pickerIndex NOTIFY changed)
    Q_PROPERTY(QString pickerHelp READ pickerHelp NOTIFY changed)
    Q_PROPERTY(QString spotifyHeading READ spotifyHeading NOTIFY changed)
    Q_PROPERTY(QString spotifyTitle READ spotifyTitle NOTIFY changed)
    Q_PROPERTY(QString spotifySubtitle READ spotifySubtitle NOTIFY changed)
    Q_PROPERTY(bool spotifyButtonShown READ spotifyButtonShown NOTIFY changed)
    Q_PROPERTY(QString spotifyButtonLabel READ spotifyButtonLabel NOTIFY changed)
    Q_PROPERTY(bool spotifyButtonEnabled READ spotifyButtonEnabled NOTIFY changed)
    // The music player picker (see HostViewLogic::playerOptions).
    Q_PROPERTY(QVariantList playerOptions READ playerOptions NOTIFY changed)
    Q_PROPERTY(int playerIndex READ playerIndex NOTIFY changed)
    Q_PROPERTY(bool playerPickerShown READ playerPickerShown NOTIFY changed)
    Q_PROPERTY(QString appStoreURL READ appStoreURL CONSTANT)
    Q_PROPERTY(bool hasStoreQR READ hasStoreQR CONSTANT)
    // Where a singer finds the room (see HostViewLogic::pairingQR).
    Q_PROPERTY(bool storeConfigured READ storeConfigured CONSTANT)
    Q_PROPERTY(QString pairingSubtitle READ pairingSubtitle NOTIFY changed)
    Q_PROPERTY(QString pairingQRName READ pairingQRName NOTIFY changed)
    Q_PROPERTY(QString pageProblem READ pageProblem NOTIFY changed)
    Q_PROPERTY(QString browserLink READ browserLink NOTIFY changed)
    Q_PROPERTY(bool offersBrowserLink READ offersBrowserLink NOTIFY changed)
    Q_PROPERTY(QString joinLink READ joinLink NOTIFY changed)
    Q_PROPERTY(QString joinQRSource READ joinQRSource NOTIFY changed)
    Q_PROPERTY(QString pageFingerprint READ pageFingerprint NOTIFY changed)
    // Reaching the room without DNS-SD (see HostViewLogic::advertisingProblem and what follows it).
    Q_PROPERTY(QString advertisingProblem READ advertisingProblem NOTIFY changed)
    Q_PROPERTY(QString hostAddress READ hostAddress NOTIFY changed)
    Q_PROPERTY(QString joinLinkHostNote READ joinLinkHostNote NOTIFY changed)
    Q_PROPERTY(QString idleSubtitle READ idleSubtitle CONSTANT)
    Q_PROPERTY(QString phoneButtonLabel READ phoneButtonLabel CONSTANT)
    Q_PROPERTY(QString storeHeading READ storeHeading CONSTANT)
    Q_PROPERTY(QString storeTitle READ storeTitle CONSTANT)
    Q_PROPERTY(QString storeInstruction READ storeInstruction CONSTANT)
    Q_PROPERTY(QString certificateSteps READ certificateSteps CONSTANT)
    Q_PROPERTY(QString sheetTitle READ sheetTitle CONSTANT)
    Q_PROPERTY(QString sheetInstruction READ sheetInstruction CONSTANT)
    Q_PROPERTY(QString sheetQRName READ sheetQRName CONSTANT)
    Q_PROPERTY(QString sheetQRSource READ sheetQRSource NOTIFY changed)
    Q_PROPERTY(QString sheetLink READ sheetLink NOTIFY changed)
    Q_PROPERTY(QString sheetHint READ sheetHint NOTIFY changed)
    Q_PROPERTY(bool polling READ polling WRITE setPolling NOTIFY pollingChanged)

public:
    static constexpr int pollMs = 2000;

    struct Options {
        // The phone app's store page; absent: the build's (HostModel::appStoreURL), empty: none.
        std::optional<std::string> appStoreURL;
    };

    explicit HostViewModel(std::shared_ptr<HostModel> model, QObject* parent = nullptr);
    HostViewModel(std::shared_ptr<HostModel> model, Options options, QObject* parent = nullptr);

    bool running() const;
    int roomState() const;
    QString qrSource() const;
    QString code() const;
    QString waitingGlyph() const;
    QString waitingTitle() const;
    QString waitingSubtitle() const;
    QString badgeText() const;
    bool messageShown() const;
    QString message() const;
    double level() const;
    void setLevel(double level);
    QString levelText() const;
    QVariantList microphones() const;
    QVariantList pickerOptions() const;
    int pickerIndex() const;
    QString pickerHelp() const;
    QString spotifyHeading() const;
    QString spotifyTitle() const;
    QString spotifySubtitle() const;
    bool spotifyButtonShown() const;
    QString spotifyButtonLabel() const;
    bool spotifyButtonEnabled() const;
    QVariantList playerOptions() const;
    int playerIndex() const;
    bool playerPickerShown() const;
    QString appStoreURL() const;
    bool hasStoreQR() const;
    bool storeConfigured() const { return !appStoreURL_.empty(); }
    QString pairingSubtitle() const;
    QString pairingQRName() const;
    QString pageProblem() const;
    QString browserLink() const;
    bool offersBrowserLink() const;
    QString joinLink() const;
    QString joinQRSource() const;
    QString pageFingerprint() const;
    QString advertisingProblem() const;
    QString hostAddress() const;
    QString joinLinkHostNote() const;
    QString idleSubtitle() const;
    QString phoneButtonLabel() const;
    QString storeHeading() const;
    QString storeTitle() const;
    QString storeInstruction() const;
    QString certificateSteps() const;
    QString sheetTitle() const;
    QString sheetInstruction() const;
    QString sheetQRName() const;
    QString sheetQRSource() const;
    QString sheetLink() const;
    QString sheetHint() const;
    // The images the window's provider hands out: "join/<serial>" (the join link), "browser/<serial>"
    // (the browser link) and "store" (the store page); absent when there is none.
    std::optional<QImage> image(const QString& id) const;
    // The music player poll runs every two seconds, on the model's clock, while some window shows
    // (HostWindows sets this).
    bool polling() const { return poll_ != nullptr; }
    void setPolling(bool polling);

    // The glyph of a symbol name in the icon font ("" for an unknown name).
    Q_INVOKABLE static QString glyph(const QString& symbol);

    Q_INVOKABLE void toggleSession();
    Q_INVOKABLE void removeSlot(int slot);
    Q_INVOKABLE void pickSpeaker(const QString& uid);
    Q_INVOKABLE void muteOutput();
    Q_INVOKABLE void enableSpotify();
    // Chooses the music player by its bus name; empty: whichever is playing.
    Q_INVOKABLE void pickPlayer(const QString& busName);
    Q_INVOKABLE void openAppStore();

    const std::shared_ptr<HostModel>& model() const { return model_; }

signals:
    void changed();
    void pollingChanged();

private:
    bool pairsInBrowser() const;
    // The pairing card's QR code (the browser link's or the join link's), if there is one.
    std::optional<QImage> pairingQRImage() const;

    std::shared_ptr<HostModel> model_;
    std::string appStoreURL_;
    std::optional<QImage> storeQR_;
    std::shared_ptr<ScheduledTask> poll_;
    int qrSerial_ = 0;  // changes the image address whenever the join link does
};

}  // namespace quaverly
