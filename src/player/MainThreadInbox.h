#pragma once
// Takes one function from any thread and runs it on the thread the inbox lives in (made on the
// main thread, it belongs to the application object). Used once: it deletes itself after the run.
// If the application goes away first, the function is dropped without running.
#include <functional>

#include <QObject>

namespace quaverly {

class MainThreadInbox final : public QObject {
public:
    // On the main thread, while a QCoreApplication exists.
    static MainThreadInbox* create();

    // From any thread, at most once.
    void post(std::function<void()> function);

protected:
    bool event(QEvent* event) override;

private:
    using QObject::QObject;
};

}  // namespace quaverly
