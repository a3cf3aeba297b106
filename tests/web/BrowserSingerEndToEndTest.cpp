// A phone's browser as a singer, as a user meets it: `quaverly --headless --json` on the private
// sound server, Debian's Chromium opening the printed browser link with a tone file as its
// microphone, mpv as the music player. The voice comes out of the speaker's monitor at its pitch,
// the page's controls act in the room, a browser and a native singer share it, a third is turned
// away in words, and the code never reaches the server in any request.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>

#include "BrowserDriver.h"
#include "PulseTestSupport.h"
#include "dispatch/SerialQueue.h"
#include "session/SessionClient.h"
#include "support/MusicPlayer.h"
#include "support/Wait.h"
#include "web/SingerProof.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::BrowserDriver;

const QString screenshots = QStringLiteral(QUAVERLY_SCREENSHOT_DIR);

// `quaverly --headless --json` with folders of its own, its JSON lines read as they arrive.
class HostProcess {
public:
    HostProcess(const QString& home, const QString& busName, const QString& requestLog) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        environment.insert(QStringLiteral("QUAVERLY_WEB_REQUEST_LOG"), requestLog);
        if (!busName.isEmpty()) environment.insert(QStringLiteral("QUAVERLY_PLAYER_BUS_NAME"), busName);
        process_.setProcessEnvironment(environment);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--json")});
        process_.waitForStarted(10000);
    }
    ~HostProcess() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    // The latest JSON line for which `condition` holds, waiting for one.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& condition,
                                          std::chrono::milliseconds timeout = 20s) {
        std::optional<nlohmann::json> found;
        test::waitFor(
            [&] {
                while (process_.canReadLine()) {
                    auto line = nlohmann::json::parse(process_.readLine().trimmed().toStdString(), nullptr, false);
                    if (!line.is_discarded()) last_ = line;
                    if (!line.is_discarded() && condition(line)) found = line;
                }
                if (!found && !last_.is_null() && condition(last_)) found = last_;
                return found.has_value();
            },
            timeout);
        return found;
    }
    const nlohmann::json& last() const { return last_; }
    std::string errors() { return process_.readAllStandardError().toStdString(); }

private:
    QProcess process_;
    nlohmann::json last_;
};

bool hasBrowserLink(const nlohmann::json& s) { return !s.value("browserURI", std::string()).empty(); }

class BrowserSingerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SerialQueue::main();
        ASSERT_TRUE(home.isValid());
        builtin = test::requireEnvironment("QUAVERLY_TEST_SINK_BUILTIN");
        test::setDefaultSink(builtin);
        QDir().mkpath(screenshots);
        // Longer than any test: Chromium loops the file with a gap.
        tone = home.path() + QStringLiteral("/tone.wav");
        ASSERT_TRUE(test::run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "120",
                                                      "sine", "440", "vol", "0.5"}));
        requestLog = home.path() + QStringLiteral("/requests.log");
    }

    std::unique_ptr<HostProcess> startHost(const QString& busName = {}) {
        auto host = std::make_unique<HostProcess>(home.path(), busName, requestLog);
        EXPECT_TRUE(host->waitFor(hasBrowserLink)) << host->errors();
        return host;
    }

    std::string publicKeyHash() const {
        return test::publicKeyHashOf(home.path() + QStringLiteral("/data/quaverly/web-certificate.pem"));
    }

    void screenshot(BrowserDriver& browser, const char* name) {
        for (bool dark : {false, true}) {
            const QString path = QStringLiteral("%1/singer-page-%2-%3.png").arg(screenshots, name, dark ? "dark" : "light");
            browser.ok({{"op", "screenshot"}, {"path", path.toStdString()}, {"dark", dark}});
        }
    }

    QTemporaryDir home;
    std::string builtin;
    QString tone;
    QString requestLog;
};

TEST_F(BrowserSingerTest, ABrowserSingsByThePrintedLinkAndItsControlsActInTheRoom) {
    QTemporaryDir media;
    test::MusicPlayer player(media.path());
    QString busName;
    ASSERT_TRUE(test::waitFor([&] { return !(busName = player.busName()).isEmpty(); }, 20s)) << "mpv is not on the bus";
    auto host = startHost(busName);
    const std::string link = host->last()["browserURI"];
    const std::string code = host->last()["code"];
    ASSERT_EQ(link.rfind("https://", 0), 0u) << link;
    ASSERT_NE(link.find("/#" + code), std::string::npos) << link;

    BrowserDriver browser(link, publicKeyHash(), tone);
    ASSERT_TRUE(browser.ok({{"op", "waitFor"}, {"state", "start"}, {"timeoutMs", 20000}}));
    screenshot(browser, "before-joining");
    ASSERT_TRUE(browser.ok({{"op", "join"}, {"name", "Ada"}}));
    ASSERT_TRUE(browser.ok({{"op", "waitFor"}, {"state", "room"}, {"timeoutMs", 20000}})) << browser.errors();
    ASSERT_TRUE(host->waitFor([](const auto& s) { return s["singers"].size() == 1 && s["singers"][0]["name"] == "Ada"; }));

    test::MonitorRecorder recorder(builtin);
    ASSERT_TRUE(browser.ok({{"op", "mic"}}));
    ASSERT_TRUE(host->waitFor([](const auto& s) { return s["singers"].size() == 1 && !s["singers"][0]["muted"]; }))
        << browser.state().dump();
    const auto onset = recorder.findOnset(0, 0.05f, 20s);
    ASSERT_TRUE(onset) << "the browser's tone never came out of the speaker\n" << browser.state().dump();
    ASSERT_TRUE(recorder.waitForFrames(*onset + 4800, 48000, 10s));
    // A second of the voice a moment after it began, at the tone's pitch. (Chromium's fake
    // microphone itself loses time on a loaded machine, which bends the pitch by a few percent.)
    const auto measured = test::measure(recorder.channel(0, *onset + 4800, 48000));
    EXPECT_NEAR(measured.frequency, 440.0, 440.0 * 0.06);
    const auto page = browser.state()["page"];
    EXPECT_GT(page.value("packetsSent", 0), 100) << page.dump();
    screenshot(browser, "singing");

    ASSERT_TRUE(browser.ok({{"op", "boost"}, {"db", 18}}));
    EXPECT_TRUE(host->waitFor([](const auto& s) { return s["singers"].size() == 1 && s["singers"][0]["vocalGainDB"] == 18.0; }))
        << host->last().dump();
    ASSERT_TRUE(browser.ok({{"op", "mic"}}));  // mute
    EXPECT_TRUE(host->waitFor([](const auto& s) { return s["singers"].size() == 1 && s["singers"][0]["muted"]; }));

    // Play-pause from the page reaches mpv: the room's now-playing flips.
    ASSERT_TRUE(host->waitFor([](const auto& s) { return s["playback"].value("title", "") == "Fault Song"; }, 20s))
        << host->last().dump();
    const bool wasPlaying = host->last()["playback"]["isPlaying"];
    ASSERT_TRUE(browser.ok({{"op", "click"}, {"id", "playPause"}}));
    EXPECT_TRUE(host->waitFor([&](const auto& s) { return s["playback"]["isPlaying"] != wasPlaying; }, 20s))
        << host->last().dump();

    // Whatever reached the server, the code was not in it.
    QFile log(requestLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const std::string requests = log.readAll().toStdString();
    EXPECT_NE(requests.find("GET / HTTP/1.1"), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /singer HTTP/1.1"), std::string::npos) << requests;
    EXPECT_EQ(requests.find(code), std::string::npos);
    EXPECT_EQ(requests.find(SingerProof::canonicalCode(code)), std::string::npos);
    std::string dashless = code;
    std::erase(dashless, '-');
    EXPECT_EQ(requests.find(dashless), std::string::npos);
}

TEST_F(BrowserSingerTest, ABrowserAndANativeSingerShareTheRoomAndAThirdIsTurnedAway) {
    auto host = startHost();
    const std::string firstLink = host->last()["browserURI"];
    BrowserDriver ada(firstLink, publicKeyHash(), tone);
    ASSERT_TRUE(ada.ok({{"op", "waitFor"}, {"state", "start"}, {"timeoutMs", 20000}}));
    ASSERT_TRUE(ada.ok({{"op", "join"}, {"name", "Ada"}}));
    ASSERT_TRUE(ada.ok({{"op", "waitFor"}, {"state", "room"}, {"timeoutMs", 20000}})) << ada.errors();

    // The native singer takes the renewed code.
    const auto renewed = host->waitFor([&](const auto& s) {
        return s["singers"].size() == 1 && !s.value("code", std::string()).empty() && hasBrowserLink(s) &&
               s["browserURI"] != firstLink;
    });
    ASSERT_TRUE(renewed);
    const std::string secondLink = (*renewed)["browserURI"];
    auto native = SessionClient::make();
    std::vector<ClientSnapshot> seen;
    native->onSnapshot = [&](const ClientSnapshot& s) { seen.push_back(s); };
    native->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", std::uint16_t((*renewed)["port"].get<int>())),
                    (*renewed)["code"], "Nat");
    ASSERT_TRUE(test::waitFor([&] { return !seen.empty() && seen.back().isReady; }, 20s));
    ASSERT_TRUE(host->waitFor([](const auto& s) { return s["singers"].size() == 2; }));

    // A third phone with the link the native singer used: the room is full, and the page says so.
    BrowserDriver third(secondLink, publicKeyHash(), tone);
    ASSERT_TRUE(third.ok({{"op", "waitFor"}, {"state", "start"}, {"timeoutMs", 20000}}));
    ASSERT_TRUE(third.ok({{"op", "join"}, {"name", "Cy"}}));
    ASSERT_TRUE(third.ok({{"op", "waitFor"}, {"state", "refused"}, {"timeoutMs", 20000}}));
    EXPECT_NE(third.state().value("refused", std::string()).find("Two singers"), std::string::npos)
        << third.state().dump();
    screenshot(third, "refused");

    // Once there is room again, a link with a code the room never showed.
    native->disconnect();
    ASSERT_TRUE(host->waitFor([](const auto& s) { return s["singers"].size() == 1; }));
    ASSERT_TRUE(third.ok({{"op", "eval"}, {"js", "location.hash = '#AAAA-BBBB-CCCC'; location.reload(); true"}}));
    ASSERT_TRUE(third.ok({{"op", "waitFor"}, {"state", "start"}, {"timeoutMs", 20000}}));
    ASSERT_TRUE(third.ok({{"op", "join"}, {"name", "Cy"}}));
    ASSERT_TRUE(third.ok({{"op", "waitFor"}, {"state", "refused"}, {"timeoutMs", 20000}}));
    EXPECT_NE(third.state().value("refused", std::string()).find("Scan the QR code"), std::string::npos)
        << third.state().dump();
    EXPECT_EQ(host->last()["singers"].size(), 1u);
}

TEST_F(BrowserSingerTest, TheCertificateIsMadeOnceAndReused) {
    const QString file = home.path() + QStringLiteral("/data/quaverly/web-certificate.pem");
    std::string fingerprint;
    {
        auto host = startHost();
        fingerprint = host->last().value("browserFingerprint", std::string());
    }
    ASSERT_FALSE(fingerprint.empty());
    const auto made = QFileInfo(file).lastModified();
    const auto key = QFileInfo(home.path() + QStringLiteral("/data/quaverly/web-key.pem"));
    EXPECT_EQ(key.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    auto again = startHost();
    EXPECT_EQ(again->last().value("browserFingerprint", std::string()), fingerprint);
    EXPECT_EQ(QFileInfo(file).lastModified(), made);
}

}  // namespace
}  // namespace quaverly
