#include "transport/SslConfiguration.h"

#include <QSslCipher>
#include <QSslSocket>

namespace quaverly {

QSslConfiguration sslConfiguration(const NetworkParameters& parameters) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Pinned exactly: with a range, a TLS 1.3 peer would negotiate a 1.3 suite that setCiphers
    // does not restrict.
    configuration.setProtocol(parameters.protocol == NetworkParameters::Protocol::tls12 ? QSsl::TlsV1_2
                                                                                          : QSsl::DtlsV1_2);
    const QSslCipher cipher(QString::fromStdString(parameters.cipherSuite));
    QUAVERLY_REQUIRE(!cipher.isNull(), "the TLS backend knows the configured PSK suite");
    configuration.setCiphers({cipher});
    // No certificates at all: the pre-shared key authenticates both ends.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setCaCertificates({});
    if (parameters.protocol == NetworkParameters::Protocol::dtls12)
        configuration.setDtlsCookieVerificationEnabled(true);
    return configuration;
}

}  // namespace quaverly
