/*
 * Keeps the rules that TLS and DTLS connections share: one owner thread, one start, at most one
 * ready and one final state. The public methods check the thread and the arguments, then pass the
 * work to the matching do method of the transport. Outcomes come back through report(), which
 * updates ready_ and ended_ and either calls the state handler or, before start(), holds the state
 * for later. Notices that start() and cancel() send themselves go through post(), so they arrive
 * from the context's event loop after the call.
 */
#include "transport/ChannelConnection.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "core/Contract.h"
#include "transport/DtlsClientConnection.h"
#include "transport/DtlsReceiver.h"
#include "transport/TlsConnection.h"

namespace quaverly {

std::shared_ptr<ChannelConnection> ChannelConnection::make(const QString& host, quint16 port,
                                                           const NetworkParameters& parameters) {
    if (parameters.transport == NetworkParameters::Transport::tcp)
        return TlsConnection::outgoing(host, port, parameters);
    return DtlsClientConnection::make(host, port, parameters);
}

ChannelConnection::ChannelConnection(const NetworkParameters& parameters) : parameters_(parameters) {}

ChannelConnection::~ChannelConnection() = default;

// Until bindOwner() or start() has set an owner, calls from any thread pass this check.
void ChannelConnection::requireOwnerThread() const {
    QUAVERLY_REQUIRE(owner_ == nullptr || owner_ == QThread::currentThread(),
                     "a channel connection is used only on the thread it was started on");
}

// Gives the connection its thread and context ahead of start(), so the thread check and post()
// already work. start() sets both again and must then run on the same thread.
void ChannelConnection::bindOwner(QObject* context) {
    QUAVERLY_REQUIRE(context != nullptr, "a context object");
    QUAVERLY_REQUIRE(context->thread() == QThread::currentThread(), "bound on the context's own thread");
    context_ = context;
    owner_ = QThread::currentThread();
}

void ChannelConnection::setStateHandler(StateHandler handler) {
    requireOwnerThread();
    stateHandler_ = std::move(handler);
}

void ChannelConnection::start(QObject* context) {
    QUAVERLY_REQUIRE(context != nullptr, "start needs a context object");
    QUAVERLY_REQUIRE(!started_, "a connection is started once");
    QUAVERLY_REQUIRE(context->thread() == QThread::currentThread(),
                     "start runs on the thread of its context object");
    requireOwnerThread();  // an accepted connection stays on its listener's thread
    context_ = context;
    owner_ = QThread::currentThread();
    started_ = true;
    if (ended_) {
        // Ended before anyone was listening (an accepted connection whose handshake already failed,
        // or one cancelled before start): tell the new owner.
        if (heldReport_)
            post([this, state = *heldReport_] {
                if (auto handler = stateHandler_)
                    handler(state);
            });
        heldReport_.reset();
        return;
    }
    // started_ is already set, so a state reported during doStart() goes straight to the handler
    // instead of being held.
    doStart();
    // Only a ready can still be held here: a final state would have set ended_ and returned above.
    if (heldReport_) {
        // The handshake of an accepted connection finished before start(): report ready unless the
        // connection ends first (that report then goes out directly and supersedes this one).
        post([this] {
            if (ended_)
                return;
            if (auto handler = stateHandler_)
                handler(ConnectionState::ready());
        });
        heldReport_.reset();
    }
}

void ChannelConnection::cancel() {
    requireOwnerThread();
    if (ended_)
        return;
    // Set before doCancel(), so report() drops whatever the transport reports while it shuts down,
    // and cancelled is not preceded by another final state.
    ended_ = true;
    doCancel();
    if (started_)
        post([this] {
            if (auto handler = stateHandler_)
                handler(ConnectionState::cancelled());
        });
}

void ChannelConnection::send(Bytes content, SendCompletion completion) {
    requireOwnerThread();
    doSend(std::move(content), std::move(completion));
}

void ChannelConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    requireOwnerThread();
    QUAVERLY_REQUIRE(!isDatagram(), "receive(minimum, maximum) is for stream (TLS) connections");
    // For example, 4 and 4 or 1 and 8192 pass, while 0 and 4 or 1 and 8193 break the contract.
    QUAVERLY_REQUIRE(minimum >= 1 && minimum <= maximum && maximum <= 8192, "1 <= minimum <= maximum <= 8192");
    doReceive(minimum, maximum, std::move(completion));
}

void ChannelConnection::receiveMessage(MessageCompletion completion) {
    requireOwnerThread();
    QUAVERLY_REQUIRE(isDatagram(), "receiveMessage is for datagram (DTLS) connections");
    doReceiveMessage(std::move(completion));
}

void ChannelConnection::setDatagramHandler(DatagramHandler handler) {
    requireOwnerThread();
    QUAVERLY_REQUIRE(isDatagram(), "a datagram handler is for datagram (DTLS) connections");
    doSetDatagramHandler(std::move(handler));
}

std::unique_ptr<DtlsReceiver> ChannelConnection::detachReceiver() {
    requireOwnerThread();
    // An accepted connection can be ready before it is started, so started_ is checked as well as
    // ready_. Callers must expect null.
    if (!isDatagram() || !started_ || !ready_ || ended_) return nullptr;
    return doDetachReceiver();
}

std::unique_ptr<DtlsReceiver> ChannelConnection::doDetachReceiver() {
    return nullptr;
}

QString ChannelConnection::remoteHost() const {
    requireOwnerThread();
    return doRemoteHost();
}

quint16 ChannelConnection::remotePort() const {
    requireOwnerThread();
    return doRemotePort();
}

// Ready passes once; every other kind is final and shuts out later reports. The flags change
// before the handler runs, so a cancel() from inside the handler after a final state returns at
// once.
void ChannelConnection::report(const ConnectionState& state) {
    if (ended_)
        return;
    if (state.kind == ConnectionState::Kind::ready) {
        if (ready_)
            return;
        ready_ = true;
    } else {
        ended_ = true;
    }
    // If ready and then a failure arrive before start(), the failure replaces the held ready and
    // start() passes on only the failure.
    if (!started_) {
        // Accepted but not yet started: the owner hears about it when it starts the connection.
        if (!heldReport_ || state.kind != ConnectionState::Kind::ready)
            heldReport_ = state;
        return;
    }
    // Called through a copy, so the handler may replace stateHandler_ while it runs.
    if (auto handler = stateHandler_)
        handler(state);
}

// The functions passed in capture a bare this. Locking the weak reference keeps the connection
// alive while fn runs, and fn is skipped if the connection is already gone. The connection must be
// owned by a shared_ptr, or the weak reference is empty and fn does not run.
void ChannelConnection::post(std::function<void()> fn) {
    QUAVERLY_REQUIRE(context_ != nullptr, "a bound connection");
    std::weak_ptr<ChannelConnection> weak = weak_from_this();
    QMetaObject::invokeMethod(
        context_,
        [weak, fn = std::move(fn)] {
            if (auto self = weak.lock())
                fn();
        },
        Qt::QueuedConnection);
}

}  // namespace quaverly
