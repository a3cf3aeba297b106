#pragma once
// The TCP side of ChannelListener: accepts sockets and hands each one over as a TlsConnection
// whose server handshake starts when the receiver starts it.
#include <QPointer>

#include "transport/ChannelListener.h"

namespace quaverly {

class TlsAcceptor;

class TlsListener final : public ChannelListener {
public:
    explicit TlsListener(const NetworkParameters& parameters);
    ~TlsListener() override;

private:
    void doStart() override;
    void doCancel() override;
    void onIncoming(qintptr descriptor);

    QPointer<TlsAcceptor> server_;
};

}  // namespace quaverly
