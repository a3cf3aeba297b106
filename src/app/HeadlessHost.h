#pragma once
// The host without a window: opens the room at once and reports it on a terminal (or as JSON
// lines for scripts). A room that cannot open because no sound server answers yet is tried again
// with growing delays until it opens.
#include <QObject>
#include <QTimer>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "app/HostEnding.h"
#include "app/RetryDelay.h"
#include "session/HostSnapshot.h"

namespace quaverly {

class HostModel;

class HeadlessHost : public QObject {
    Q_OBJECT

public:
    enum class Format { text, json };

    HeadlessHost(std::shared_ptr<HostModel> model, Format format, std::ostream& out);

    // Prints each voice's jitter buffer once a second on standard error (--diagnostics), and the
    // output's totals (starvation, underflows, concealment) whenever they moved. Before start.
    void showDiagnostics();
    // Opens the room (and keeps trying while no output can be started).
    void start();
    // Ends the room once; `finished` is emitted when the host has published the end (or after a
    // short grace when it does not), so that the singers have been told.
    void end();
    bool isEnding() const { return ending_; }

signals:
    void finished();

private:
    void tryStart();
    void showSnapshot();
    void showText(const HostSnapshot& now);
    void showJoinLink(const HostSnapshot& now);
    void showAdvertising();
    void showSpeaker();
    // "Voice output totals: …" of the running output, or empty without one.
    std::string outputTotals() const;

    std::shared_ptr<HostModel> model_;
    Format format_;
    std::ostream& out_;
    HostSnapshot shown_;
    std::string shownLink_;
    std::string shownBrowserLink_;
    std::string shownFingerprint_;
    std::string shownBrowserError_;
    std::optional<std::string> shownAdvertising_;
    std::string shownHostNote_;
    // The code the last printed link carried and the singers then in the room: a renewal is told
    // against these, as the room passes through snapshots without a code in between.
    std::string linkCode_;
    std::size_t linkSingers_ = 0;
    std::string shownSpeaker_;
    std::string shownTotals_;
    void pollPlayer();

    QTimer startRetry_;
    QTimer playerPoll_;
    RetryDelay retryDelay_;
    bool ending_ = false;
    HostEnding roomEnding_{model_};
};

}  // namespace quaverly
