#include "transport/QtDisposal.h"

#include <QObject>
#include <QThread>

namespace quaverly {

bool isUsableHere(const QObject* object) {
    const QThread* thread = object->thread();
    return thread == QThread::currentThread() || thread == nullptr || thread->isFinished();
}

void dispose(QObject* object, const std::function<void()>& before) {
    if (!object)
        return;
    // Our handlers always use the object itself as their context.
    QObject::disconnect(object, nullptr, object, nullptr);
    if (!isUsableHere(object)) {
        object->deleteLater();  // thread-safe; runs on the object's thread
        return;
    }
    if (before)
        before();
    const QThread* thread = object->thread();
    if (thread == QThread::currentThread() && !thread->isFinished())
        object->deleteLater();  // we may be inside one of the object's own signal emissions
    else
        delete object;  // its thread is gone: nothing else can touch it
}

}  // namespace quaverly
