// The join link and its QR codes: the host name rule, the published name of the running DNS-SD
// daemon, and QR images that a real decoder (zbarimg) reads back.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "PulseTestSupport.h"
#include "app/HostModel.h"
#include "app/QRCodeImage.h"
#include "session/JoinLink.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// The text zbarimg reads from the image, or nothing.
std::optional<std::string> decode(const QImage& image) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    if (!image.save(path)) return std::nullopt;
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(10000) || zbar.exitCode() != 0) return std::nullopt;
    return zbar.readAllStandardOutput().trimmed().toStdString();
}

TEST(JoinLink, HostNamePortAndCode) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string expected;
    };
    const std::string code = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
    for (const auto& c : {
             Case{"karaoke", 7000, "quaverly://join?host=karaoke.local&port=7000&code=" + code},
             Case{"karaoke.lan", 7000, "quaverly://join?host=karaoke.lan&port=7000&code=" + code},
             Case{"quaverly-test.local", 80, "quaverly://join?host=quaverly-test.local&port=80&code=" + code},
             Case{"studio", 65535, "quaverly://join?host=studio.local&port=65535&code=" + code},
         }) {
        const std::string link = JoinLink::make(c.host, c.port, code);
        EXPECT_EQ(link, c.expected) << c.host;
        // What a singer reads back is what the host wrote.
        const auto parsed = JoinLink::parse(link);
        ASSERT_TRUE(parsed) << link;
        EXPECT_EQ(parsed->code, code);
        EXPECT_EQ(parsed->endpoint.port, c.port);
    }
}

TEST(JoinLink, AddressesKeepTheirFormAndHostsTheReaderWouldRefuseGiveNoLink) {
    const std::string code = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
    for (const std::string address : {"fe80::1", "192.168.1.20"}) {
        const auto parsed = JoinLink::parse(JoinLink::make(address, 7000, code));
        ASSERT_TRUE(parsed) << address;
        EXPECT_EQ(parsed->endpoint.host, address);
    }
    EXPECT_TRUE(JoinLink::parse(JoinLink::make(std::string(247, 'a'), 7000, code)));
    EXPECT_EQ(JoinLink::make(std::string(248, 'a'), 7000, code), "") << "too long with .local";
    EXPECT_EQ(JoinLink::make("bad/host", 7000, code), "");
}

TEST(JoinLink, ACodeReadsBackAsWrittenWhateverItsCharacters) {
    for (const std::string code : {"a%41b", "%", "100%25", "a&b=c#d", "x+y z"}) {
        const auto parsed = JoinLink::parse(JoinLink::make("karaoke", 7000, code));
        ASSERT_TRUE(parsed) << code;
        EXPECT_EQ(parsed->code, code);
    }
}

class JoinLinkModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    }
    void TearDown() override {
        if (model) {
            model->endSession();
            test::waitFor([&] { return model->snapshot().message == "Session ended"; }, 5s);
        }
    }
    QTemporaryDir settingsDir;
    std::shared_ptr<HostModel> model;
};

TEST_F(JoinLinkModelTest, UsesTheNameTheDnsSdDaemonPublishesElseTheSystemName) {
    HostModel::Options options;
    options.localHostName = [] { return QStringLiteral("karaoke"); };
    options.followPublishedHostName = false;
    model = HostModel::make(options);
    EXPECT_EQ(model->joinHostName(), "karaoke.local");

    // The private Avahi daemon of the tests publishes this machine as quaverly-test.local.
    options.followPublishedHostName = true;
    auto published = HostModel::make(options);
    ASSERT_TRUE(test::waitFor([&] { return published->joinHostName() == "quaverly-test.local"; }, 10s))
        << published->joinHostName();
}

TEST_F(JoinLinkModelTest, QRImageIsAbsentBeforeACodeAndDecodesToTheJoinLinkAfter) {
    HostModel::Options options;
    options.localHostName = [] { return QStringLiteral("karaoke"); };
    options.followPublishedHostName = false;
    model = HostModel::make(options);
    EXPECT_FALSE(model->qrImage());
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return !model->snapshot().code.empty(); }, 10s)) << model->snapshot().message;
    const auto image = model->qrImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width() % 8, 0) << "8 pixels per module";
    EXPECT_DOUBLE_EQ(image->width() / image->devicePixelRatio(), 180.0) << "shown at 180 points";
    EXPECT_EQ(decode(*image), model->joinURI());
    EXPECT_NE(model->joinURI().find("port=" + std::to_string(model->snapshot().port) + "&"), std::string::npos);
}

TEST(QRCode, StoreLinkAndEmptyText) {
    EXPECT_FALSE(makeQRImage("", 180));
    EXPECT_TRUE(terminalQRCode("").empty());
    // A build without a store page (the default) has no store code; one with it shows the page.
    const auto& store = HostModel::appStoreQRImage();
    if (HostModel::appStoreURL().empty()) {
        EXPECT_FALSE(store);
    } else {
        ASSERT_TRUE(store);
        EXPECT_EQ(decode(*store), HostModel::appStoreURL());
    }
}

}  // namespace
}  // namespace quaverly
