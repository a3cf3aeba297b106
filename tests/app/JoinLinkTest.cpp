// The join link and its QR codes: the host rule (the name the running DNS-SD daemon publishes,
// else the LAN address, as the headless host says), and QR images that a real decoder (zbarimg)
// reads back.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <sstream>

#include "support/OwnProcessCase.h"
#include "PulseTestSupport.h"
#include "app/HeadlessHost.h"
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

// A LAN address as the tests' interfaces give it (the singer page's seam, which the join link
// shares): nothing listens there, only the links carry it.
const QHostAddress lanAddress(QStringLiteral("192.168.77.5"));

TEST_F(JoinLinkModelTest, UsesTheNameTheDnsSdDaemonPublishesElseTheLanAddress) {
    HostModel::Options options;
    options.followPublishedHostName = false;
    options.browser.addresses = [] { return std::vector<QHostAddress>{lanAddress, QHostAddress(QStringLiteral("10.1.2.3"))}; };
    options.publishedHostName = QStringLiteral("karaoke");
    model = HostModel::make(options);
    EXPECT_TRUE(model->hostNamePublished());
    EXPECT_EQ(JoinLink::make(model->joinHostName(), 7000, "C"), "quaverly://join?host=karaoke.local&port=7000&code=C");

    // No name published: a ".local" name would reach nobody; the first LAN address does.
    options.publishedHostName.reset();
    auto unnamed = HostModel::make(options);
    EXPECT_FALSE(unnamed->hostNamePublished());
    EXPECT_EQ(unnamed->joinHostName(), "192.168.77.5");
    EXPECT_EQ(unnamed->hostAddress(), "192.168.77.5");

    // The private Avahi daemon of the tests publishes this machine as quaverly-test.local. Until it
    // has said so there is no link, so that none is shown with the address and replaced at once.
    options.followPublishedHostName = true;
    auto published = HostModel::make(options);
    HostSnapshot room;
    room.running = true;
    room.code = "ABCD";
    room.port = 7000;
    published->showSnapshot(room);
    EXPECT_FALSE(published->hostNameSettled());
    EXPECT_EQ(published->joinURI(), "");
    EXPECT_FALSE(published->qrImage());
    ASSERT_TRUE(test::waitFor([&] { return published->hostNameSettled(); }, 2s));
    EXPECT_EQ(published->joinHostName(), "quaverly-test.local");
    EXPECT_EQ(published->joinURI(), "quaverly://join?host=quaverly-test.local&port=7000&code=ABCD");
}

// No DNS-SD daemon answers (the system bus the daemon would be on is not there, in a process of its
// own: see OwnProcessCase.h): the link carries the address, and the room still opens, advertising
// nothing.
TEST_F(JoinLinkModelTest, WithoutADaemonTheLinkCarriesTheAddressOnceTheWatcherHasSaidSo) {
    if (!test::inOwnProcess()) {
        test::runInOwnProcess(test::withoutSystemBus);
        return;
    }
    HostModel::Options options;
    options.browserSingers = false;
    options.browser.addresses = [] { return std::vector<QHostAddress>{lanAddress}; };
    auto unadvertised = HostModel::make(options);
    unadvertised->start();
    ASSERT_TRUE(test::waitFor([&] { return unadvertised->hostNameSettled(); }, 2s));
    EXPECT_FALSE(unadvertised->hostNamePublished());
    ASSERT_TRUE(test::waitFor([&] { return unadvertised->advertising() && !unadvertised->advertising()->name; }, 10s))
        << "advertising reported no failure";
    ASSERT_TRUE(test::waitFor([&] { return unadvertised->snapshot().port != 0; }, 10s)) << unadvertised->snapshot().message;
    const auto parsed = JoinLink::parse(unadvertised->joinURI());
    ASSERT_TRUE(parsed) << unadvertised->joinURI();
    EXPECT_EQ(parsed->endpoint.host, "192.168.77.5");
    EXPECT_EQ(parsed->endpoint.port, unadvertised->snapshot().port);
    EXPECT_EQ(decode(*unadvertised->qrImage()), unadvertised->joinURI()) << "the QR code carries the same address";
    unadvertised->endSession();
    EXPECT_TRUE(test::waitFor([&] { return unadvertised->snapshot().message == "Session ended"; }, 5s));
}

// The terminal says which address stands in the link when no name is published, once, under the
// first pairing block; with a name it says nothing of the kind. Ending it tells the room and
// releases the voice output before `finished`.
TEST_F(JoinLinkModelTest, TheHeadlessHostSaysWhichAddressTheLinkCarries) {
    struct Case {
        std::optional<QString> published;
        std::string host;
        bool note;
    };
    for (const auto& c : {Case{std::nullopt, "192.168.77.5", true}, Case{QStringLiteral("karaoke"), "karaoke.local", false}}) {
        SCOPED_TRACE(c.host);
        HostModel::Options options;
        options.followPublishedHostName = false;
        options.publishedHostName = c.published;
        options.browserSingers = false;
        options.browser.addresses = [] { return std::vector<QHostAddress>{lanAddress}; };
        auto headlessModel = HostModel::make(options);
        std::ostringstream out;
        HeadlessHost host(headlessModel, HeadlessHost::Format::text, out);
        bool finished = false;
        QObject::connect(&host, &HeadlessHost::finished, [&] { finished = true; });
        host.start();
        ASSERT_TRUE(test::waitFor([&] { return out.str().find("Join link:") != std::string::npos; }, 10s)) << out.str();
        const std::string text = out.str();
        EXPECT_NE(text.find("Join link:    quaverly://join?host=" + c.host + "&port="), std::string::npos) << text;
        const std::string note = "No network name is published for this computer, so the join link uses its "
                                 "address, 192.168.77.5.";
        EXPECT_EQ(text.find(note) != std::string::npos, c.note) << text;

        const std::weak_ptr<VoiceRenderer> output = headlessModel->renderer();
        EXPECT_FALSE(output.expired());
        host.end();
        ASSERT_TRUE(test::waitFor([&] { return finished; }, 5s));
        EXPECT_EQ(headlessModel->snapshot().message, "Session ended") << "the room told its singers first";
        EXPECT_TRUE(output.expired()) << "the voice output is released before the program may quit";
        EXPECT_TRUE(headlessModel->voiceOutputsReleased());
    }
}

TEST_F(JoinLinkModelTest, QRImageIsAbsentBeforeACodeAndDecodesToTheJoinLinkAfter) {
    HostModel::Options options;
    options.publishedHostName = QStringLiteral("karaoke");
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
