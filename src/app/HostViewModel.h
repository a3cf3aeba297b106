#pragma once
// What the host window binds to: the model's state turned into the texts, flags and lists the
// views show (every decision through HostViewLogic), and the window's actions. One per model,
// shared by every window. Main thread only.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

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
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(QString copyLinkLabel READ copyLinkLabel NOTIFY changed)
    Q_PROPERTY(QString sheetCopyLabel READ sheetCopyLabel NOTIFY changed)
    Q_PROPERTY(QString appStoreURL READ appStoreURL CONSTANT)
    Q_PROPERTY(bool hasStoreQR READ hasStoreQR CONSTANT)
    Q_PROPERTY(bool polling READ polling WRITE setPolling NOTIFY pollingChanged)

public:
    static constexpr int copiedMs = 2000;
    static constexpr int pollMs = 2000;

    explicit HostViewModel(std::shared_ptr<HostModel> model, QObject* parent = nullptr);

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
    bool copied() const { return copied_; }
    QString copyLinkLabel() const;
    QString sheetCopyLabel() const;
    QString appStoreURL() const;
    bool hasStoreQR() const;
    // The Spotify poll runs every two seconds, on the model's clock, while some window shows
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
    Q_INVOKABLE void copyAppStoreLink();
    Q_INVOKABLE void openAppStore();

    const std::shared_ptr<HostModel>& model() const { return model_; }

signals:
    void changed();
    void pollingChanged();

private:
    std::shared_ptr<HostModel> model_;
    std::shared_ptr<ScheduledTask> poll_;
    bool copied_ = false;  // the store link was copied less than two seconds ago
    int qrSerial_ = 0;  // changes the image address whenever the join link does
};

}  // namespace quaverly
