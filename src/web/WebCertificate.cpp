#include "web/WebCertificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "session/Base64.h"

namespace quaverly {

namespace {

constexpr char commonName[] = "Quaverly singer page";
// The longest a browser on a phone accepts for a certificate it is told to trust (825 days), and
// how close to its end a certificate is replaced rather than reused.
constexpr long validityDays = 825;
constexpr long renewalDays = 30;
// Phones whose clocks run a little behind still see the certificate as valid.
constexpr long backdateSeconds = 24 * 60 * 60;

struct OpenSslDeleter {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(BIGNUM* bn) const { BN_free(bn); }
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslDeleter>;

// A name the caller wants the certificate to carry, as it appears among the alternative names:
// the address's bytes (4 or 16) or the host name in lower case.
struct WantedName {
    bool isAddress = false;
    std::string value;
    bool operator==(const WantedName&) const = default;
};

bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t labelLength = 0;
    for (char c : name) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++labelLength > 63) return false;
    }
    return labelLength > 0;
}

// Addresses by their bytes, so that "::1" and "0:0:0:0:0:0:0:1" are the same name; a scope
// ("fe80::1%wlan0") or brackets are dropped, since a certificate cannot carry them. Host names are
// compared without case and a final dot. Anything else cannot be named by a certificate: nothing.
std::optional<WantedName> wantedName(std::string text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::string address = text.substr(0, text.find('%'));
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return WantedName{true, std::string(reinterpret_cast<char*>(bytes), 4)};
    if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return WantedName{true, std::string(reinterpret_cast<char*>(bytes), 16)};
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!isHostName(text)) return std::nullopt;
    return WantedName{false, text};
}

std::vector<WantedName> wantedNames(const std::vector<std::string>& names) {
    std::vector<WantedName> out;
    for (const auto& name : names) {
        auto wanted = wantedName(name);
        if (wanted && std::find(out.begin(), out.end(), *wanted) == out.end()) out.push_back(std::move(*wanted));
    }
    return out;
}

std::vector<WantedName> alternativeNames(X509* certificate) {
    std::vector<WantedName> out;
    Owned<GENERAL_NAMES> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        if (type != GEN_IPADD && type != GEN_DNS) continue;
        std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(ASN1_STRING_length(value)));
        if (type == GEN_DNS) {
            std::transform(text.begin(), text.end(), text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
        }
        out.push_back(WantedName{type == GEN_IPADD, std::move(text)});
    }
    return out;
}

std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string systemError(int error) { return std::strerror(error); }

std::string withoutFinalSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct FileContents {
    std::string bytes;
    mode_t mode = 0;
};

std::optional<FileContents> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    FileContents contents;
    struct stat status {};
    // Our own files are a few hundred bytes; anything far larger is not ours.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > 65536) {
        ::close(fd);
        return std::nullopt;
    }
    contents.mode = status.st_mode;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        contents.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

// Writes beside the destination and renames over it, so that a reader never sees half a file.
// mkstemp creates the file with mode 0600 before a byte is in it: the key is never readable by
// anyone else, not even for a moment.
std::optional<std::string> writeFile(const std::string& path, const std::string& contents, mode_t mode) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return "Could not write " + path + ": " + systemError(errno) + ".";
    auto fail = [&](int error) -> std::optional<std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return "Could not write " + path + ": " + systemError(error) + ".";
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return "Could not write " + path + ": " + systemError(error) + ".";
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return "Could not write " + path + ": " + systemError(error) + ".";
    }
    return std::nullopt;
}

// The folder and any missing parents, each made readable by the user only.
std::optional<std::string> ensureFolder(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return std::nullopt;
        return "Could not create the folder " + folder + ": " + systemError(EEXIST) + ".";
    }
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "Could not create the folder " + part + ": " + systemError(errno) + ".";
        if (at == std::string::npos) break;
    }
    // The umask can only take permissions away; this makes sure the folder is exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return "Could not create the folder " + folder + ": " + systemError(errno) + ".";
    return std::nullopt;
}

std::string pem(X509* certificate) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A password callback that gives none: a key file that asks for one is not ours (and OpenSSL's
// default would read a password from the terminal).
int noPassword(char*, int, int, void*) { return 0; }

std::optional<std::string> digestSha256(const unsigned char* data, std::size_t length) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_Digest(data, length, md, &mdLength, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(md), mdLength);
}

// The certificate and key as Qt's TLS takes them, with what the host shows and what a browser pins.
std::optional<WebCertificate> finish(X509* certificate, const std::string& certificatePem, const std::string& keyPem, bool made) {
    WebCertificate result;
    result.made = made;
    result.certificate = QSslCertificate(QByteArray::fromStdString(certificatePem), QSsl::Pem);
    result.key = QSslKey(QByteArray::fromStdString(keyPem), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (result.certificate.isNull() || result.key.isNull()) return std::nullopt;

    unsigned char* der = nullptr;
    const int derLength = i2d_X509(certificate, &der);
    if (derLength <= 0) return std::nullopt;
    const auto certificateDigest = digestSha256(der, static_cast<std::size_t>(derLength));
    OPENSSL_free(der);
    der = nullptr;
    const int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (spkiLength <= 0) return std::nullopt;
    const auto keyDigest = digestSha256(der, static_cast<std::size_t>(spkiLength));
    OPENSSL_free(der);
    if (!certificateDigest || !keyDigest) return std::nullopt;

    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < certificateDigest->size(); ++i) {
        const auto byte = static_cast<unsigned char>((*certificateDigest)[i]);
        if (i > 0) result.fingerprint += ':';
        result.fingerprint += hex[byte >> 4];
        result.fingerprint += hex[byte & 0x0F];
    }
    result.publicKeyHash =
        Base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(keyDigest->data()), keyDigest->size()));
    return result;
}

// The stored pair when it can be reused as it is; nothing when it must be made again.
std::optional<WebCertificate> loadStored(const std::string& certificatePath, const std::string& keyPath,
                                         const std::vector<WantedName>& wanted) {
    const auto certificateFile = readFile(certificatePath);
    const auto keyFile = readFile(keyPath);
    if (!certificateFile || !keyFile) return std::nullopt;
    // A key that others could read may have been copied: it no longer proves this computer.
    if ((keyFile->mode & 077) != 0) return std::nullopt;

    Owned<BIO> certificateBio(BIO_new_mem_buf(certificateFile->bytes.data(), static_cast<int>(certificateFile->bytes.size())));
    Owned<BIO> keyBio(BIO_new_mem_buf(keyFile->bytes.data(), static_cast<int>(keyFile->bytes.size())));
    if (!certificateBio || !keyBio) return std::nullopt;
    Owned<X509> certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, noPassword, nullptr));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
    ERR_clear_error();
    if (!certificate || !key) return std::nullopt;
    if (!EVP_PKEY_is_a(key.get(), "EC") || X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }

    std::time_t now = std::time(nullptr);
    std::time_t renewal = now + renewalDays * 24 * 60 * 60;
    if (X509_cmp_time(X509_get0_notBefore(certificate.get()), &now) != -1) return std::nullopt;
    if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &renewal) != 1) return std::nullopt;

    const auto present = alternativeNames(certificate.get());
    for (const auto& name : wanted) {
        if (std::find(present.begin(), present.end(), name) == present.end()) return std::nullopt;
    }
    // Written again through OpenSSL's PEM writer, so that the text Qt reads holds exactly the
    // certificate and key checked here (nothing around them that a different reader might take).
    return finish(certificate.get(), pem(certificate.get()), pem(key.get()), false);
}

bool addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

Expected<WebCertificate, std::string> make(const std::string& certificatePath, const std::string& keyPath,
                                           const std::vector<WantedName>& wanted) {
    auto failure = [](const std::string& cause) {
        return Unexpected{"Could not make the singer page's certificate: " + cause + "."};
    };
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> certificate(X509_new());
    if (!key || !certificate) return failure(openSslError());

    // A random positive serial of 16 bytes, so that no two certificates of ours share one.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return failure(openSslError());
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x01);
    Owned<BIGNUM> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!serialNumber || !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())))
        return failure(openSslError());

    X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -backdateSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validityDays * 24 * 60 * 60 - backdateSeconds) ||
        X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1)
        return failure(openSslError());

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    if (!addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature") ||
        !addExtension(certificate.get(), &context, NID_ext_key_usage, "serverAuth") ||
        !addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash"))
        return failure(openSslError());

    // Built from the parsed names rather than from a configuration string, where a comma or a
    // colon in a name would change what it says.
    if (!wanted.empty()) {
        Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
        if (!names) return failure(openSslError());
        for (const auto& name : wanted) {
            ASN1_STRING* value = name.isAddress ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
            if (!value || ASN1_STRING_set(value, name.value.data(), static_cast<int>(name.value.size())) != 1) {
                ASN1_STRING_free(value);
                return failure(openSslError());
            }
            GENERAL_NAME* entry = GENERAL_NAME_new();
            if (!entry) {
                ASN1_STRING_free(value);
                return failure(openSslError());
            }
            GENERAL_NAME_set0_value(entry, name.isAddress ? GEN_IPADD : GEN_DNS, value);
            if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
                GENERAL_NAME_free(entry);
                return failure(openSslError());
            }
        }
        if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
            return failure(openSslError());
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return failure(openSslError());

    const std::string certificatePem = pem(certificate.get());
    const std::string keyPem = pem(key.get());
    if (certificatePem.empty() || keyPem.empty()) return failure(openSslError());
    // The key first: a certificate without its key next to it is only ever made again.
    if (auto error = writeFile(keyPath, keyPem, 0600)) return Unexpected{*error};
    if (auto error = writeFile(certificatePath, certificatePem, 0644)) return Unexpected{*error};

    auto result = finish(certificate.get(), certificatePem, keyPem, true);
    if (!result) return failure("Qt's TLS does not take it");
    return std::move(*result);
}

}  // namespace

Expected<WebCertificate, std::string> WebCertificate::loadOrMake(const QString& folder, const std::vector<std::string>& names) {
    const std::string directory = withoutFinalSlash(QFile::encodeName(folder).toStdString());
    if (directory.empty()) return Unexpected{std::string("Could not create the folder for the singer page's certificate: no folder given.")};
    if (auto error = ensureFolder(directory)) return Unexpected{*error};
    const std::string certificatePath = directory + "/" + certificateFile;
    const std::string keyPath = directory + "/" + keyFile;
    const auto wanted = wantedNames(names);
    if (auto stored = loadStored(certificatePath, keyPath, wanted)) return std::move(*stored);
    return make(certificatePath, keyPath, wanted);
}

}  // namespace quaverly
