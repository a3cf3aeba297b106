/*
 * Controls a browser through a Node child process that takes one JSON command per line on its
 * standard input and answers with a JSON line on its standard output. The constructor starts it,
 * command() writes a line and waits for the answer, and ok() turns an unsuccessful answer into a
 * test failure. Answers are matched to commands by order alone, so commands go one at a time.
 */
#include "BrowserDriver.h"

#include <QFile>
#include <gtest/gtest.h>
#include <csignal>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/prctl.h>

#include "session/Base64.h"
#include "support/Wait.h"

namespace quaverly::test {

BrowserDriver::BrowserDriver(const std::string& url, const std::string& publicKeyHash, const QString& audioFile) {
    // Keeps diagnostics on standard error out of the JSON lines.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // Has the kernel kill the child when its parent dies, so a crashed test leaves no Node process
    // behind.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start(QStringLiteral("node"), {QStringLiteral(QUAVERLY_BROWSER_DRIVER), QStringLiteral("--url"),
                                            QString::fromStdString(url), QStringLiteral("--spki"),
                                            QString::fromStdString(publicKeyHash), QStringLiteral("--audio"), audioFile});
    process_.waitForStarted(10000);
}

BrowserDriver::~BrowserDriver() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();  // the driver closes the browser and exits
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

nlohmann::json BrowserDriver::command(const nlohmann::json& command, std::chrono::milliseconds timeout) {
    const std::string line = command.dump() + "\n";
    process_.write(line.data(), qint64(line.size()));
    // Stays the result on a time-out, on process exit or when the line is not valid JSON.
    nlohmann::json answer = {{"ok", false}, {"error", "no answer from the browser driver"}};
    waitUntil(
        [&] {
            pending_ += process_.readAllStandardOutput();
            errors_ += process_.readAllStandardError().toStdString();
            const auto end = pending_.indexOf('\n');
            // Output is read before this check, so an answer written just before the process exits
            // is still found.
            if (end < 0) return process_.state() == QProcess::NotRunning;
            auto parsed = nlohmann::json::parse(pending_.left(end).toStdString(), nullptr, false);
            pending_.remove(0, end + 1);
            if (!parsed.is_discarded()) answer = parsed;
            return true;
        },
        timeout);
    return answer;
}

bool BrowserDriver::ok(const nlohmann::json& command, std::chrono::milliseconds timeout) {
    const auto answer = this->command(command, timeout);
    if (answer.value("ok", false)) return true;
    ADD_FAILURE() << command.dump() << " -> " << answer.dump() << "\n" << errors();
    return false;
}

std::string BrowserDriver::errors() {
    errors_ += process_.readAllStandardError().toStdString();
    return errors_;
}

std::string publicKeyHashOf(const QString& certificateFile) {
    QFile file(certificateFile);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray pem = file.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) return {};
    unsigned char* der = nullptr;
    // Hashes the encoded public key and not the whole certificate, so a new certificate for the
    // same key gives the same value.
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    X509_free(certificate);
    if (length <= 0) return {};
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(der, std::size_t(length), digest.data());
    OPENSSL_free(der);
    return Base64::encode(digest);
}

}  // namespace quaverly::test
