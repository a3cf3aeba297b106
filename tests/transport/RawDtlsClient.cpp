/*
 * Runs DTLS 1.2 PSK sessions over a loopback UDP socket and can also build encrypted records by
 * hand. handshake() binds and connects the socket and makes the context; connectSession() then
 * runs one session over them, and handshakeAgain() reuses both for a second session while the
 * first moves to earlier_. write() and writeEarlier() go through OpenSSL, whereas sendRaw() and
 * sendRecord() put datagrams straight on the shared socket, so OpenSSL's record counters do not
 * advance for them. abandon() releases it all, and the destructor calls it.
 */
#include "RawDtlsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace quaverly::test {

namespace {


struct PskData {
    std::string identity;
    Bytes key;
};
// Carries the identity and key from connectSession() to pskCallback, which has no pointer to the
// client. Because it is thread local, clients on different worker threads do not overwrite each
// other, but SSL_connect has to run on the thread that filled it.
thread_local PskData pskData;

unsigned int pskCallback(SSL*, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                         unsigned int maxPsk) {
    // The identity is copied with its terminating zero, hence the + 1. Returning 0 tells OpenSSL
    // there is no key, and the handshake fails.
    if (pskData.identity.size() + 1 > maxIdentity || pskData.key.size() > maxPsk)
        return 0;
    std::memcpy(identity, pskData.identity.c_str(), pskData.identity.size() + 1);
    std::memcpy(psk, pskData.key.data(), pskData.key.size());
    return unsigned(pskData.key.size());
}

Bytes keyBlock(SSL* ssl, std::size_t length) {
    unsigned char master[48];
    const std::size_t masterLength = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
    unsigned char clientRandom[32], serverRandom[32];
    SSL_get_client_random(ssl, clientRandom, 32);
    SSL_get_server_random(ssl, serverRandom, 32);
    std::string seed = "key expansion";
    // Key expansion takes the server random first, the reverse of the master secret's order;
    // swapped, the keys would not match the peer's.
    seed.append(reinterpret_cast<char*>(serverRandom), 32);
    seed.append(reinterpret_cast<char*>(clientRandom), 32);

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // The PRF hash belongs to the negotiated suite, which handshake() limits to one ending in
    // SHA256.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    const bool ok = EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    return ok ? out : Bytes{};
}

}  // namespace

RawDtlsClient::RawDtlsClient(std::uint16_t serverPort, Bytes key, std::string identity, std::uint16_t localPort)
    : serverPort_(serverPort), key_(std::move(key)), identity_(std::move(identity)), localPort_(localPort) {
}

RawDtlsClient::~RawDtlsClient() {
    abandon();
}

// Each handle is reset once released, so the destructor's call after an explicit one does nothing.
// SSL_free sends no close_notify, which is why the peer hears nothing.
void RawDtlsClient::abandon() {
    if (earlier_)
        SSL_free(earlier_);
    earlier_ = nullptr;
    if (ssl_)
        SSL_free(ssl_);  // frees the BIO too (BIO_NOCLOSE: the socket stays ours)
    ssl_ = nullptr;
    if (ctx_)
        SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RawDtlsClient::handshake() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort_);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    // With localPort_ 0 the kernel picked the port at bind; storing it makes localPort() report
    // the real one.
    localPort_ = ntohs(local.sin_port);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes its peer, so sendRaw() and sendRecord() can use send() without
    // an address.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        return false;

    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    // With a single suite on offer, the key sizes and record layout that sendRecord() assumes hold
    // for each session.
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_client_callback(ctx_, pskCallback);
    return connectSession(20);
}

bool RawDtlsClient::handshakeAgain(int attempts) {
    // Needs the context from handshake() and works once: with earlier_ taken, another call would
    // lose the pointer to that session.
    if (!ctx_ || earlier_)
        return false;
    earlier_ = ssl_;
    ssl_ = nullptr;
    return connectSession(attempts);
}

bool RawDtlsClient::connectSession(int attempts) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pskData = {identity_, key_};
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &server);
    timeval timeout{0, 300'000};
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &timeout);
    // The session takes over the BIO; passing the same one for reading and writing uses up a
    // single reference.
    SSL_set_bio(ssl_, bio, bio);
    // Retransmissions happen inside SSL_connect; give up after a few seconds.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int status = SSL_connect(ssl_);
        if (status == 1)
            return true;
        const int error = SSL_get_error(ssl_, status);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return false;
        // Resends the last flight if its DTLS timer has run out, and otherwise does nothing.
        DTLSv1_handle_timeout(ssl_);
    }
    return false;
}

bool RawDtlsClient::write(const Bytes& data) {
    return ssl_ && SSL_write(ssl_, data.data(), int(data.size())) == int(data.size());
}

bool RawDtlsClient::writeEarlier(const Bytes& data) {
    return earlier_ && SSL_write(earlier_, data.data(), int(data.size())) == int(data.size());
}

bool RawDtlsClient::sendRaw(const Bytes& datagram) {
    return fd_ >= 0 && ::send(fd_, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
}

bool RawDtlsClient::sendRecord(std::uint64_t sequence, const Bytes& plain, bool forge) {
    // TLS 1.2 key block for AES-128-GCM: client key, server key, client IV, server IV.
    const Bytes block = keyBlock(ssl_, 16 + 16 + 4 + 4);
    if (block.empty())
        return false;
    // Epoch 1 in two bytes, then the low 48 bits of the sequence, big endian: sequence 258 gives
    // 00 01 00 00 00 00 01 02.
    unsigned char epochAndSequence[8] = {0, 1};
    for (int i = 0; i < 6; ++i)
        epochAndSequence[2 + i] = std::uint8_t(sequence >> (8 * (5 - i)));
    unsigned char nonce[12];
    // The client IV lies behind the two 16-byte keys, at offset 32. Its 4 bytes and the 8 that
    // travel in the record form the 12-byte GCM nonce.
    std::memcpy(nonce, block.data() + 32, 4);
    std::memcpy(nonce + 4, epochAndSequence, 8);
    unsigned char aad[13];
    std::memcpy(aad, epochAndSequence, 8);
    aad[8] = 23;
    aad[9] = 0xFE;
    aad[10] = 0xFD;
    // The authenticated length is that of the plaintext, while the length in the record header
    // also counts the explicit nonce and the tag.
    aad[11] = std::uint8_t(plain.size() >> 8);
    aad[12] = std::uint8_t(plain.size());

    unsigned char tag[16];
    Bytes sealed(plain.size() + 16);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    int outLength = 0;
    // The additional data goes in first, with a null output. An empty plaintext skips the second
    // update, which leaves a tag over the additional data alone.
    bool ok = EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(cipher, nullptr, nullptr, block.data(), nonce) == 1 &&
              EVP_EncryptUpdate(cipher, nullptr, &outLength, aad, sizeof aad) == 1 &&
              (plain.empty() || EVP_EncryptUpdate(cipher, sealed.data(), &outLength, plain.data(), int(plain.size())) == 1) &&
              EVP_EncryptFinal_ex(cipher, sealed.data() + plain.size(), &outLength) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(cipher);
    if (!ok)
        return false;
    // One flipped bit leaves the record well formed, so it fails at authentication and not at
    // parsing.
    if (forge)
        tag[5] ^= 0x40;

    // An empty plaintext gives a body of 8 + 0 + 16 = 24 bytes and a datagram of 37.
    const std::size_t bodyLength = 8 + plain.size() + 16;
    Bytes record(13 + bodyLength);
    record[0] = 23;
    record[1] = 0xFE;
    record[2] = 0xFD;
    std::memcpy(record.data() + 3, epochAndSequence, 8);
    record[11] = std::uint8_t(bodyLength >> 8);
    record[12] = std::uint8_t(bodyLength);
    std::memcpy(record.data() + 13, epochAndSequence, 8);  // explicit nonce
    std::memcpy(record.data() + 21, sealed.data(), plain.size());
    std::memcpy(record.data() + 21 + plain.size(), tag, 16);
    return ::send(fd_, record.data(), record.size(), 0) == ssize_t(record.size());
}

}  // namespace quaverly::test
