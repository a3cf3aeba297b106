#pragma once
// The copy buttons of one window: a copy puts the link on the clipboard and turns this window's
// labels to "Copied ✓" for two seconds, while every other window keeps its own. HostWindows makes
// one with each window (the context property "copying"). Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

namespace quaverly {

class Clock;
class HostViewModel;

class WindowCopyState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(QString copyLinkLabel READ copyLinkLabel NOTIFY changed)
    Q_PROPERTY(QString sheetCopyLabel READ sheetCopyLabel NOTIFY changed)

public:
    static constexpr int copiedMs = 2000;

    // The links come from `view`, the two seconds from its model's clock.
    explicit WindowCopyState(HostViewModel& view, QObject* parent = nullptr);

    // A link was copied in this window less than two seconds ago.
    bool copied() const { return copied_; }
    QString copyLinkLabel() const;   // the store card's button
    QString sheetCopyLabel() const;  // the phone sheet's button

    Q_INVOKABLE void copyAppStoreLink();
    // The sheet's link: the store page, or without one the browser link.
    Q_INVOKABLE void copySheetLink();

signals:
    void changed();

private:
    void copy(const QString& link);

    QPointer<HostViewModel> view_;
    std::shared_ptr<Clock> clock_;
    bool copied_ = false;
};

}  // namespace quaverly
