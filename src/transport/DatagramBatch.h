#pragma once
// Storage for reading up to `size` datagrams with one recvmmsg call, straight into fixed buffers,
// with each sender's address as the kernel gave it. Made once (it is large); receiving allocates
// nothing. Used by every reader of our UDP sockets.
#include <array>
#include <cstdint>
#include <span>

#include <sys/socket.h>
#include <sys/uio.h>

#include "transport/DatagramPort.h"

namespace quaverly {

class DatagramBatch {
public:
    static constexpr unsigned size = 16;

    DatagramBatch() {
        for (unsigned i = 0; i < size; ++i) vectors_[i] = {buffers_[i].data(), DatagramPort::maximumDatagramSize};
    }
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Reads what is queued on `descriptor` without waiting: the number of datagrams (0 or less when
    // none, or on an error the next wake-up sees again).
    int receive(int descriptor) noexcept {
        for (unsigned i = 0; i < size; ++i) {
            msghdr& header = headers_[i].msg_hdr;
            header = {};
            header.msg_name = &sources_[i].address;
            header.msg_namelen = sizeof sources_[i].address;
            header.msg_iov = &vectors_[i];
            header.msg_iovlen = 1;
        }
        return ::recvmmsg(descriptor, headers_.data(), size, MSG_DONTWAIT, nullptr);
    }
    // Datagram i of the last receive; longer than the buffer: cut, and to be dropped whole.
    bool isTruncated(int i) const noexcept { return (headers_[std::size_t(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    std::span<const std::uint8_t> datagram(int i) const noexcept {
        return {buffers_[std::size_t(i)].data(), headers_[std::size_t(i)].msg_len};
    }
    const DatagramPort::Source& source(int i) const noexcept { return sources_[std::size_t(i)]; }

private:
    std::array<std::array<std::uint8_t, DatagramPort::maximumDatagramSize>, size> buffers_;
    std::array<DatagramPort::Source, size> sources_;
    std::array<iovec, size> vectors_;
    std::array<mmsghdr, size> headers_;
};

}  // namespace quaverly
