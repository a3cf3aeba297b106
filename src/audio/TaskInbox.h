#pragma once
// Runs work on the thread an object lives on: the serial queue of that thread. Tasks run in the
// order they were posted; those still waiting when the inbox is destroyed are dropped unrun.
#include <functional>

#include <QObject>

namespace quaverly {

class TaskInbox : public QObject {
public:
    using QObject::QObject;

    // Any thread.
    void post(std::function<void()> task);
    // Runs `task` on the inbox's thread and returns once it has finished.
    // Contract: not called on that thread.
    void run(const std::function<void()>& task);

protected:
    bool event(QEvent* event) override;
};

}  // namespace quaverly
