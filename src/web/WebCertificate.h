#pragma once
// The singer page's TLS identity: a self-signed certificate (EC P-256) that names this machine's
// LAN addresses, 127.0.0.1 and its host names, made on first use and kept in the user's data
// folder (the key readable by the user only). It is made again when it no longer names every
// address the page is offered on, when it is unreadable, or when it is about to expire; otherwise
// the same one is reused, so a phone that accepted it once is not asked again.
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <string>
#include <vector>

#include "core/Expected.h"

namespace quaverly {

struct WebCertificate {
    QSslCertificate certificate;
    QSslKey key;
    // SHA-256 of the certificate (DER), upper-case hex pairs joined by ":" — what the host shows.
    std::string fingerprint;
    // Base64 of SHA-256 over the public key (DER SubjectPublicKeyInfo) — what a browser pins.
    std::string publicKeyHash;
    bool made = false;  // made by this call rather than loaded

    static constexpr char certificateFile[] = "web-certificate.pem";
    static constexpr char keyFile[] = "web-key.pem";

    // Loads `folder`/web-certificate.pem and web-key.pem, or makes and stores new ones. `names`
    // are IP addresses (v4 or v6, as text) and DNS names; every one must be among the
    // certificate's subject alternative names for it to be reused (addresses compared by value, a
    // scope such as "%wlan0" dropped; host names without case). A name that is neither an address
    // nor a host name a certificate can carry is left out. The folder is created with
    // mode 0700 when missing, the key is written with mode 0600. On failure: a sentence naming
    // the file and the cause.
    static Expected<WebCertificate, std::string> loadOrMake(const QString& folder, const std::vector<std::string>& names);
};

}  // namespace quaverly
