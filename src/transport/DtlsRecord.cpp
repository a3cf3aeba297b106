#include "transport/DtlsRecord.h"

namespace quaverly::DtlsRecord {

namespace {
constexpr unsigned char handshakeType = 22;
constexpr unsigned char applicationDataType = 23;
constexpr unsigned char clientHelloType = 1;
constexpr int gcmOverhead = 8 + 16;

unsigned byteAt(const QByteArray& data, int index) {
    return static_cast<unsigned char>(data.at(index));
}
}  // namespace

bool isInitialClientHello(const QByteArray& datagram) {
    if (datagram.size() < headerSize + 1)
        return false;
    return byteAt(datagram, 0) == handshakeType && byteAt(datagram, 1) == 0xFE && byteAt(datagram, 3) == 0 &&
           byteAt(datagram, 4) == 0 && byteAt(datagram, headerSize) == clientHelloType;
}

bool isEmptyApplicationRecord(const QByteArray& datagram) {
    if (datagram.size() != headerSize + gcmOverhead)
        return false;
    const unsigned length = (byteAt(datagram, 11) << 8) | byteAt(datagram, 12);
    const unsigned epoch = (byteAt(datagram, 3) << 8) | byteAt(datagram, 4);
    return byteAt(datagram, 0) == applicationDataType && byteAt(datagram, 1) == 0xFE && byteAt(datagram, 2) == 0xFD &&
           epoch != 0 && length == unsigned(gcmOverhead);
}

}  // namespace quaverly::DtlsRecord
