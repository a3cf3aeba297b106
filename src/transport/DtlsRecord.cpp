/*
 * Classifies datagrams by reading DTLS record headers at fixed offsets: type at 0, version at 1,
 * epoch at 3 and length at 11.
 */
#include "transport/DtlsRecord.h"

namespace quaverly::DtlsRecord {

namespace {
constexpr unsigned char handshakeType = 22;
constexpr unsigned char applicationDataType = 23;
constexpr unsigned char clientHelloType = 1;
constexpr int gcmOverhead = 8 + 16;
constexpr int largestPlaintext = 16384;

unsigned byteAt(const QByteArray& data, int index) {
    return static_cast<unsigned char>(data.at(index));
}
}  // namespace

// Needs 14 bytes, the header and the handshake type after it. The second version byte is not
// compared, since a first hello may carry the DTLS 1.0 version there.
bool isInitialClientHello(const QByteArray& datagram) {
    if (datagram.size() < headerSize + 1)
        return false;
    return byteAt(datagram, 0) == handshakeType && byteAt(datagram, 1) == 0xFE && byteAt(datagram, 3) == 0 &&
           byteAt(datagram, 4) == 0 && byteAt(datagram, headerSize) == clientHelloType;
}

// The whole datagram is 13 + 24 = 37 bytes, and its length field must say 24.
bool isEmptyApplicationRecord(const QByteArray& datagram) {
    if (datagram.size() != headerSize + gcmOverhead)
        return false;
    const unsigned length = (byteAt(datagram, 11) << 8) | byteAt(datagram, 12);
    const unsigned epoch = (byteAt(datagram, 3) << 8) | byteAt(datagram, 4);
    return byteAt(datagram, 0) == applicationDataType && byteAt(datagram, 1) == 0xFE && byteAt(datagram, 2) == 0xFD &&
           epoch != 0 && length == unsigned(gcmOverhead);
}

// Walks from record to record by their length fields. In a 50-byte datagram, a length of 37 ends
// exactly at 13 + 37 = 50 and passes; 38 would end at 51 and is refused, as is an empty datagram.
bool fitsEstablishedConnection(const QByteArray& datagram) {
    int offset = 0;
    while (offset < datagram.size()) {
        if (datagram.size() - offset < headerSize)
            return false;
        const unsigned type = byteAt(datagram, offset);
        const unsigned epoch = (byteAt(datagram, offset + 3) << 8) | byteAt(datagram, offset + 4);
        const int length = int((byteAt(datagram, offset + 11) << 8) | byteAt(datagram, offset + 12));
        if (type < 20 || type > applicationDataType || byteAt(datagram, offset + 1) != 0xFE || epoch > 1)
            return false;
        if (epoch == 1 && (length < gcmOverhead || length > largestPlaintext + gcmOverhead))
            return false;
        offset += headerSize + length;
    }
    return offset == datagram.size() && offset > 0;
}

}  // namespace quaverly::DtlsRecord
