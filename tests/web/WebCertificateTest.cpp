// The certificate is checked against the openssl command line, an independent reader of the same
// files, and loaded by Qt the way the page server loads it.
#include "web/WebCertificate.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace quaverly {
namespace {

// Single quotes keep the shell from splitting or expanding the path. This holds for paths without
// a single quote of their own.
std::string shellQuoted(const QString& path) { return "'" + path.toStdString() + "'"; }

// Standard output of a shell command; fails the test when it does not exit with 0.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "could not start: " << command;
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The shell reports the status of the last command in a pipeline. A failure earlier in one
    // shows only in the output, which the callers compare.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// Returns the permission bits without the file type. The struct starts zeroed, so after a failed
// stat the result is 0, which matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty temporary
// folder, removed with the fixture. The members are public because the damage functions further
// down get the fixture as an argument and use its paths.
class WebCertificateTest : public ::testing::Test {
public:
    QTemporaryDir temporary;
    QString folder;  // not there yet: loadOrMake creates it, and its parent
    QString certificatePath, keyPath;

    void SetUp() override {
        ASSERT_TRUE(temporary.isValid());
        folder = temporary.path() + "/data/Quaverly";
        certificatePath = folder + "/" + WebCertificate::certificateFile;
        keyPath = folder + "/" + WebCertificate::keyFile;
    }

    WebCertificate load(const std::vector<std::string>& names) {
        auto result = WebCertificate::loadOrMake(folder, names);
        // Records a failure without ending the test, since the ASSERT macros only work in
        // functions that return void. The caller then goes on with an empty certificate.
        EXPECT_TRUE(result.hasValue()) << (result.hasValue() ? "" : result.error());
        if (result.hasValue()) return *result;
        WebCertificate none;
        return none;
    }
};

TEST_F(WebCertificateTest, MadeOnceThenReused) {
    // A mix of what a machine may report: IPv4 and IPv6 addresses, one with a scope, host names in
    // mixed case, and two entries that are no names at all. Further down the scope is gone from
    // the address, "Quaverly-Box" has become lower case, and the last two entries have been left
    // out instead of making the call fail.
    const std::vector<std::string> names = {"127.0.0.1", "192.168.1.20", "::1", "fe80::1c2:3%wlan0",
                                            "quaverly-box.local", "Quaverly-Box", "not a name!", ""};
    const WebCertificate first = load(names);
    ASSERT_TRUE(first.made);
    ASSERT_FALSE(first.certificate.isNull());
    ASSERT_FALSE(first.key.isNull());

    // Stored for the user only.
    EXPECT_EQ(modeOf(folder), 0700u);
    // The parent folder was created by the same call and must be just as closed.
    EXPECT_EQ(modeOf(temporary.path() + "/data"), 0700u);
    EXPECT_EQ(modeOf(keyPath), 0600u);
    EXPECT_TRUE(QFile::exists(certificatePath));
    // Hidden files are listed too, so a leftover with a leading dot would count. The two expected
    // files are the certificate and the key.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary files left";

    // What Qt reads.
    EXPECT_EQ(first.key.algorithm(), QSsl::Ec);
    EXPECT_EQ(first.key.type(), QSsl::PrivateKey);
    EXPECT_EQ(first.certificate.publicKey().algorithm(), QSsl::Ec);
    EXPECT_EQ(first.certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"Quaverly singer page"});
    // Issued by itself (Qt's isSelfSigned() also wants the key usage to allow signing certificates,
    // which a server's certificate must not).
    EXPECT_EQ(first.certificate.issuerDisplayName(), first.certificate.subjectDisplayName());
    const auto now = QDateTime::currentDateTimeUtc();
    // The certificate must be valid already at the moment it is made, or a client connecting
    // straight away would refuse it.
    EXPECT_LE(first.certificate.effectiveDate(), now);
    const qint64 days = first.certificate.effectiveDate().daysTo(first.certificate.expiryDate());
    EXPECT_GE(days, 824);
    EXPECT_LE(days, 825);
    EXPECT_GT(first.certificate.expiryDate(), now.addDays(800));
    const auto alternatives = first.certificate.subjectAlternativeNames();
    // Sorted because the order of the entries does not matter, only which ones are there.
    QStringList addresses = alternatives.values(QSsl::IpAddressEntry);
    QStringList dns = alternatives.values(QSsl::DnsEntry);
    addresses.sort();
    dns.sort();
    EXPECT_EQ(addresses, (QStringList{"127.0.0.1", "192.168.1.20", "::1", "fe80::1c2:3"}));
    EXPECT_EQ(dns, (QStringList{"quaverly-box", "quaverly-box.local"}));

    // What the host shows and what a browser pins, as the openssl command line computes them.
    const std::string pemFile = shellQuoted(certificatePath);
    std::string fingerprint = run("openssl x509 -in " + pemFile + " -noout -fingerprint -sha256");
    // The whole output line is compared, so the fingerprint must use openssl's own form: 32 pairs
    // of capital hex digits joined by colons.
    EXPECT_EQ(fingerprint, "sha256 Fingerprint=" + first.fingerprint + "\n");
    EXPECT_TRUE(std::regex_match(first.fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << first.fingerprint;
    // Takes the public key out of the certificate, writes it as DER, hashes it with SHA-256 and
    // encodes the hash as Base64. Unlike the fingerprint, this covers the key alone and not the
    // rest of the certificate.
    const std::string pin = run("openssl x509 -in " + pemFile +
                                " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
    EXPECT_EQ(pin, first.publicKeyHash + "\n");
    const std::string extensions =
        run("openssl x509 -in " + pemFile + " -noout -ext basicConstraints,keyUsage,extendedKeyUsage");
    // The certificate is for a server only: it may not issue others, and its key signs in the TLS
    // handshake.
    EXPECT_NE(extensions.find("CA:FALSE"), std::string::npos) << extensions;
    EXPECT_NE(extensions.find("Digital Signature"), std::string::npos) << extensions;
    EXPECT_NE(extensions.find("TLS Web Server Authentication"), std::string::npos) << extensions;
    EXPECT_EQ(run("openssl x509 -in " + pemFile + " -noout -checkip 192.168.1.20"), "IP 192.168.1.20 does match certificate\n");
    EXPECT_EQ(run("openssl x509 -in " + pemFile + " -noout -checkhost quaverly-box.local"),
              "Hostname quaverly-box.local does match certificate\n");
    EXPECT_EQ(run("openssl pkey -in " + shellQuoted(keyPath) + " -noout -check"), "Key is valid\n");
    // The public key derived from the private one must be the one inside the certificate, or no
    // handshake could succeed.
    EXPECT_EQ(run("openssl pkey -in " + shellQuoted(keyPath) + " -pubout"), run("openssl x509 -in " + pemFile + " -pubkey -noout"))
        << "the key belongs to the certificate";

    // The same names in other spellings, or fewer of them: the same certificate.
    for (const std::vector<std::string>& again : {names,
                                                  {"0:0:0:0:0:0:0:1", "QUAVERLY-BOX.LOCAL.", "[fe80::1c2:3]"},
                                                  {"192.168.1.20"},
                                                  {}}) {
        // The stored certificate is kept as long as it covers every name asked for. The second
        // list spells ::1 in full, adds a final dot and capitals to a host name and puts brackets
        // around an address. The empty list asks for nothing and so is always covered.
        const WebCertificate reused = load(again);
        EXPECT_FALSE(reused.made) << again.size() << " names";
        EXPECT_EQ(reused.fingerprint, first.fingerprint);
        EXPECT_EQ(reused.publicKeyHash, first.publicKeyHash);
        EXPECT_EQ(reused.certificate, first.certificate);
        // The key is compared as well, because a new key under the old certificate would break the
        // pair.
        EXPECT_EQ(reused.key.toDer(), first.key.toDer());
    }
}

TEST_F(WebCertificateTest, MadeAgainForANewName) {
    const WebCertificate first = load({"127.0.0.1", "192.168.1.20"});
    ASSERT_TRUE(first.made);
    for (const std::string& name : {std::string("192.168.1.21"), std::string("fd00::20"), std::string("other-host")}) {
        // The stored certificate lacks this name in each round, also after the round before has
        // replaced it, so a new pair must be made every time.
        const WebCertificate second = load({"127.0.0.1", "192.168.1.20", name});
        EXPECT_TRUE(second.made) << name;
        EXPECT_NE(second.fingerprint, first.fingerprint) << name;
        EXPECT_NE(second.publicKeyHash, first.publicKeyHash) << "a fresh key too: " << name;
        // Asking for the new name alone shows that the replacement was stored and contains it.
        const WebCertificate third = load({name});
        EXPECT_FALSE(third.made) << name;
        EXPECT_EQ(third.fingerprint, second.fingerprint) << name;
    }
}

TEST_F(WebCertificateTest, MadeAgainWhenTheStoredPairCannotServe) {
    const std::vector<std::string> names = {"127.0.0.1"};
    // Ends in "-keyout " so that the callers append the key's path, then the certificate's path
    // and the number of days. The curve and the address fit what the test asks for, which leaves
    // the lifetime as the difference between the two cases that use it.
    const std::string openssl = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=other"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout ";
    struct Case {
        const char* label;
        std::function<void(WebCertificateTest&)> damage;
        bool reused;  // the few cases where what is stored is still good
    };
    // The file is closed, and its content written out, when the QFile goes out of scope. A failed
    // ASSERT leaves only this function, but the test is still marked as failed.
    auto writeFile = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    const Case cases[] = {
        {"nothing changed", [](WebCertificateTest&) {}, true},
        {"certificate garbage", [&](WebCertificateTest& t) { writeFile(t.certificatePath, "-----BEGIN CERTIFICATE-----\nAAAA\n"); }, false},
        {"key garbage", [&](WebCertificateTest& t) { writeFile(t.keyPath, QByteArray(300, '\xff')); }, false},
        {"certificate empty", [&](WebCertificateTest& t) { writeFile(t.certificatePath, {}); }, false},
        {"certificate cut short",
         [&](WebCertificateTest& t) {
             // ReadWrite keeps the content, which WriteOnly would empty. Cutting it in half leaves
             // a proper beginning without the end marker.
             QFile file(t.certificatePath);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.resize(file.size() / 2);
         },
         false},
        {"certificate missing", [](WebCertificateTest& t) { QFile::remove(t.certificatePath); }, false},
        {"key missing", [](WebCertificateTest& t) { QFile::remove(t.keyPath); }, false},
        {"key readable by others", [](WebCertificateTest& t) { ::chmod(QFile::encodeName(t.keyPath).constData(), 0644); }, false},
        {"key of another certificate",
         [&](WebCertificateTest& t) {
             // Replaces only the key, so both files are good by themselves but do not belong
             // together. The mode is set back to 0600 here and in the cases below, so that open
             // permissions cannot be the reason for the refusal.
             run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + shellQuoted(t.keyPath));
             ::chmod(QFile::encodeName(t.keyPath).constData(), 0600);
         },
         false},
        {"an RSA pair",
         [&](WebCertificateTest& t) {
             // Name, lifetime and file mode are all acceptable, which leaves the kind of key as
             // the reason to make a new pair.
             run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -addext subjectAltName=IP:127.0.0.1 -days 400 -keyout " +
                 shellQuoted(t.keyPath) + " -out " + shellQuoted(t.certificatePath));
             ::chmod(QFile::encodeName(t.keyPath).constData(), 0600);
         },
         false},
        {"expires in ten days",
         [&](WebCertificateTest& t) {
             // Still valid today, but too close to its end. With the 400 days of the control, this
             // places the limit between the two without fixing it exactly.
             run(openssl + shellQuoted(t.keyPath) + " -out " + shellQuoted(t.certificatePath) + " -days 10");
             ::chmod(QFile::encodeName(t.keyPath).constData(), 0600);
         },
         false},
        // The control for the case above: the same kind of pair with a long life is taken as it is.
        {"someone else's good pair",
         [&](WebCertificateTest& t) {
             run(openssl + shellQuoted(t.keyPath) + " -out " + shellQuoted(t.certificatePath) + " -days 400");
             ::chmod(QFile::encodeName(t.keyPath).constData(), 0600);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case begins without a folder, so the pair it damages is a fresh one and nothing is
        // left from the case before.
        QDir(folder).removeRecursively();
        const WebCertificate original = load(names);
        ASSERT_TRUE(original.made);
        c.damage(*this);
        QFile certificateFile(certificatePath);
        // Read after the damage, because the control case stores a certificate of its own, and
        // that one must survive rather than the original. A missing file gives an empty array,
        // which is not used, since such a case expects a new pair.
        const QByteArray before = certificateFile.open(QIODevice::ReadOnly) ? certificateFile.readAll() : QByteArray();
        certificateFile.close();

        const WebCertificate next = load(names);
        if (c.reused) {
            EXPECT_FALSE(next.made);
            EXPECT_EQ(next.certificate.toPem(), before);
            continue;
        }
        EXPECT_TRUE(next.made);
        EXPECT_NE(next.fingerprint, original.fingerprint);
        // The new key must get its strict mode even where the old file had been readable by
        // others.
        EXPECT_EQ(modeOf(keyPath), 0600u);
        EXPECT_EQ(run("openssl x509 -in " + shellQuoted(certificatePath) + " -noout -checkip 127.0.0.1"),
                  "IP 127.0.0.1 does match certificate\n");
        // And the new pair is the one kept.
        const WebCertificate after = load(names);
        EXPECT_FALSE(after.made);
        EXPECT_EQ(after.fingerprint, next.fingerprint);
    }
}

// An ordinary file stands where a folder is needed, first as the parent of the target and then as
// the target itself. Both calls must return an error that helps the user find the place, not just
// fail.
TEST_F(WebCertificateTest, FailureNamesTheFolder) {
    QFile blocker(temporary.path() + "/data");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto underAFile = WebCertificate::loadOrMake(folder, {"127.0.0.1"});
    ASSERT_FALSE(underAFile.hasValue());
    // The path of the file in the way must appear. The target folder's path begins with it, so an
    // error that names the full target passes too.
    EXPECT_NE(underAFile.error().find(QFile::encodeName(temporary.path() + "/data").toStdString()), std::string::npos)
        << underAFile.error();
    // The system's own text for ENOTDIR, so the cause has to reach the message along with the
    // path.
    EXPECT_NE(underAFile.error().find("Not a directory"), std::string::npos) << underAFile.error();

    auto aFile = WebCertificate::loadOrMake(temporary.path() + "/data", {"127.0.0.1"});
    ASSERT_FALSE(aFile.hasValue());
    // Only the path is checked here, which leaves the wording for this case open.
    EXPECT_NE(aFile.error().find("/data"), std::string::npos) << aFile.error();
}

}  // namespace
}  // namespace quaverly
