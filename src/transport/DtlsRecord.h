#pragma once
// Just enough of the DTLS 1.2 record layout to recognise datagrams before (or instead of) handing
// them to the DTLS engine. These functions only look at headers; they never trust the content.
#include <QByteArray>

namespace quaverly::DtlsRecord {

constexpr int headerSize = 13;  // type, version (2), epoch (2), sequence (6), length (2)

// A first ClientHello (epoch 0, handshake type 1): the start of a new handshake.
bool isInitialClientHello(const QByteArray& datagram);

// Exactly one application-data record of an encrypted epoch (not 0) whose body is only the AES-GCM
// explicit nonce (8 bytes) and tag (16 bytes), i.e. it carries zero bytes of plaintext.
bool isEmptyApplicationRecord(const QByteArray& datagram);

// Whether a datagram may reach the DTLS engine of an established connection (epoch 1; we never
// renegotiate): a whole number of records, each in epoch 0 or 1, and every epoch-1 record at least
// as long as the AES-GCM nonce and tag and no longer than the largest sealed record. OpenSSL takes
// an unauthenticated epoch-1 record of impossible length as a fatal error and then drops every
// later record without a word, so one forged datagram would silence the connection for good;
// anything else that fails authentication it drops on its own.
bool fitsEstablishedConnection(const QByteArray& datagram);

}  // namespace quaverly::DtlsRecord
