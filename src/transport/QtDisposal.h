#pragma once
// Sockets, timers and DTLS sessions are touched only on the thread they live in. This lets an
// owner that is destroyed elsewhere (say, after its queue's thread was stopped at shutdown) still
// dispose of them safely.
#include <functional>

class QObject;

namespace quaverly {

// True when `object` may be used from the calling thread: it lives here, or its thread finished.
bool isUsableHere(const QObject* object);

// Disposes of an object. Where it may be used from here, `before` runs first (a goodbye to the
// peer, say) and the object is deleted; otherwise it is only scheduled for deletion on its own
// thread (its destructor closes what it holds) and `before` is skipped.
void dispose(QObject* object, const std::function<void()>& before = {});

}  // namespace quaverly
