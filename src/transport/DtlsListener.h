#pragma once
// The UDP side of ChannelListener: one socket (DtlsSocketHub) for every peer.
#include <memory>

#include "transport/ChannelListener.h"

namespace quaverly {

class DtlsSocketHub;

class DtlsListener final : public ChannelListener {
public:
    explicit DtlsListener(const NetworkParameters& parameters);
    ~DtlsListener() override;

private:
    void doStart() override;
    void doCancel() override;

    std::shared_ptr<DtlsSocketHub> hub_;
};

}  // namespace quaverly
