// `quaverly --start` as a karaoke box starts it at login: the real program under Xvfb on the
// private sound server, built as it is by default (no phone app store page). Pictures of the
// screen are taken with xwd and read with the zbar library (the one zbarimg uses, which also says
// where each code stands). The pairing QR code is the singer page's link for a phone's camera;
// "Connect manually", clicked through the X server as a mouse would, shows the join link's QR
// code, which our session client joins with. Closing the window (asked through the X server, as a
// window manager asks) ends the room for that singer, then the program.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <vector>

#include "session/ClientFailure.h"
#include "session/JoinLink.h"
#include "session/SessionClient.h"
#include "support/Wait.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

void dieWithTest(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// A picture of the screen in grey, one byte a pixel.
struct GreyPicture {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
};

// Reads what `xwd -root` writes: a big-endian header, a colour map, then the pixels in the order
// the header names. Only the true-colour forms of 24 and 32 bits a pixel that an Xvfb screen of
// depth 24 gives; anything else is reported, not guessed at.
std::optional<GreyPicture> readXWD(const QString& path, std::string& why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = "cannot open " + path.toStdString();
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    auto field = [&](int index) -> std::uint32_t {
        const auto* at = reinterpret_cast<const unsigned char*>(bytes.constData()) + 4 * index;
        return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
    };
    if (bytes.size() < 100) {
        why = "the picture has no header";
        return std::nullopt;
    }
    const std::uint32_t headerSize = field(0), version = field(1), format = field(2), width = field(4),
                        height = field(5), byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12),
                        masks[3] = {field(14), field(15), field(16)}, colours = field(19);
    if (version != 7 || format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0 ||
        width > 10000 || height > 10000) {
        why = "an xwd picture of a form not read here (version " + std::to_string(version) + ", " +
              std::to_string(bitsPerPixel) + " bits a pixel)";
        return std::nullopt;
    }
    const std::size_t start = std::size_t(headerSize) + std::size_t(colours) * 12;
    if (std::size_t(bytes.size()) < start + std::size_t(bytesPerLine) * height) {
        why = "the picture is cut short";
        return std::nullopt;
    }
    auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
        if (mask == 0) return 0u;
        int shift = 0;
        while (!(mask & 1u)) mask >>= 1, ++shift;
        return ((pixel >> shift) & mask) * 255u / mask;
    };
    GreyPicture picture{int(width), int(height), std::vector<unsigned char>(std::size_t(width) * height)};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData()) + start;
    const std::uint32_t pixelBytes = bitsPerPixel / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = data + std::size_t(y) * bytesPerLine + std::size_t(x) * pixelBytes;
            std::uint32_t pixel = 0;
            for (std::uint32_t i = 0; i < pixelBytes; ++i)
                pixel |= std::uint32_t(p[i]) << (8 * (byteOrder == 0 ? i : pixelBytes - 1 - i));
            const unsigned red = channel(pixel, masks[0]), green = channel(pixel, masks[1]), blue = channel(pixel, masks[2]);
            picture.pixels[std::size_t(y) * width + x] = static_cast<unsigned char>((red * 299 + green * 587 + blue * 114) / 1000);
        }
    }
    return picture;
}

// A QR code found in a picture: its text and the middle of its corners.
struct FoundCode {
    std::string text;
    double x = 0, y = 0;
};

// The zbar library, opened at run time: zbar-tools brings it, and its functions are all we need
// of it (no headers are installed with it).
class ZBar {
public:
    ZBar() : library_(::dlopen("libzbar.so.0", RTLD_NOW | RTLD_LOCAL)) {
        if (!library_) return;
        load(createScanner_, "zbar_image_scanner_create");
        load(destroyScanner_, "zbar_image_scanner_destroy");
        load(createImage_, "zbar_image_create");
        load(destroyImage_, "zbar_image_destroy");
        load(setFormat_, "zbar_image_set_format");
        load(setSize_, "zbar_image_set_size");
        load(setData_, "zbar_image_set_data");
        load(scan_, "zbar_scan_image");
        load(firstSymbol_, "zbar_image_first_symbol");
        load(nextSymbol_, "zbar_symbol_next");
        load(symbolData_, "zbar_symbol_get_data");
        load(symbolDataLength_, "zbar_symbol_get_data_length");
        load(locationSize_, "zbar_symbol_get_loc_size");
        load(locationX_, "zbar_symbol_get_loc_x");
        load(locationY_, "zbar_symbol_get_loc_y");
    }
    ~ZBar() {
        if (library_) ::dlclose(library_);
    }
    bool usable() const { return library_ && complete_; }

    std::vector<FoundCode> read(const GreyPicture& picture) const {
        std::vector<FoundCode> found;
        void* scanner = createScanner_();
        void* image = createImage_();
        setFormat_(image, 'Y' | '8' << 8 | '0' << 16 | '0' << 24);
        setSize_(image, unsigned(picture.width), unsigned(picture.height));
        setData_(image, picture.pixels.data(), picture.pixels.size(), nullptr);
        if (scan_(scanner, image) > 0) {
            for (const void* symbol = firstSymbol_(image); symbol; symbol = nextSymbol_(symbol)) {
                FoundCode code;
                code.text.assign(symbolData_(symbol), symbolDataLength_(symbol));
                const unsigned corners = locationSize_(symbol);
                for (unsigned i = 0; i < corners; ++i) {
                    code.x += locationX_(symbol, i) / double(corners);
                    code.y += locationY_(symbol, i) / double(corners);
                }
                found.push_back(std::move(code));
            }
        }
        destroyImage_(image);
        destroyScanner_(scanner);
        return found;
    }

private:
    template <typename Function>
    void load(Function*& function, const char* name) {
        function = reinterpret_cast<Function*>(::dlsym(library_, name));
        complete_ = complete_ && function;
    }

    void* library_;
    bool complete_ = true;
    void* (*createScanner_)() = nullptr;
    void (*destroyScanner_)(void*) = nullptr;
    void* (*createImage_)() = nullptr;
    void (*destroyImage_)(void*) = nullptr;
    void (*setFormat_)(void*, unsigned long) = nullptr;
    void (*setSize_)(void*, unsigned, unsigned) = nullptr;
    void (*setData_)(void*, const void*, unsigned long, void (*)(void*)) = nullptr;
    int (*scan_)(void*, void*) = nullptr;
    const void* (*firstSymbol_)(const void*) = nullptr;
    const void* (*nextSymbol_)(const void*) = nullptr;
    const char* (*symbolData_)(const void*) = nullptr;
    unsigned (*symbolDataLength_)(const void*) = nullptr;
    unsigned (*locationSize_)(const void*) = nullptr;
    int (*locationX_)(const void*, unsigned) = nullptr;
    int (*locationY_)(const void*, unsigned) = nullptr;
};

// A mouse on the X display through the XTEST extension (Xvfb has it): the program gets the same
// events a real mouse gives. libX11 and libXtst come with the sound server's packages.
class XMouse {
public:
    explicit XMouse(const QString& display)
        : x11_(::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)), xtst_(::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL)) {
        if (!x11_ || !xtst_) return;
        openDisplay_ = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
        closeDisplay_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
        sync_ = reinterpret_cast<int (*)(void*, int)>(::dlsym(x11_, "XSync"));
        motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(::dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeButtonEvent"));
        if (openDisplay_ && closeDisplay_ && sync_ && motion_ && button_)
            connection_ = openDisplay_(display.toLocal8Bit().constData());
    }
    ~XMouse() {
        if (connection_) closeDisplay_(connection_);
        if (xtst_) ::dlclose(xtst_);
        if (x11_) ::dlclose(x11_);
    }
    bool usable() const { return connection_ != nullptr; }

    // A left click at a point of the screen.
    bool click(int x, int y) {
        const bool sent = motion_(connection_, -1, x, y, 0) && button_(connection_, 1, 1, 0) && button_(connection_, 1, 0, 0);
        sync_(connection_, 0);
        return sent;
    }

private:
    void* x11_;
    void* xtst_;
    void* connection_ = nullptr;
    void* (*openDisplay_)(const char*) = nullptr;
    int (*closeDisplay_)(void*) = nullptr;
    int (*sync_)(void*, int) = nullptr;
    int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
    int (*button_)(void*, unsigned, int, unsigned long) = nullptr;
};

// The X server's windows through Xlib: the host's window found by its title and asked to close,
// as a window manager does when the user clicks its close button (WM_DELETE_WINDOW).
class XWindows {
public:
    explicit XWindows(const QString& display) : x11_(::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) {
        if (!x11_) return;
        load(openDisplay_, "XOpenDisplay");
        load(closeDisplay_, "XCloseDisplay");
        load(defaultRoot_, "XDefaultRootWindow");
        load(queryTree_, "XQueryTree");
        load(fetchName_, "XFetchName");
        load(internAtom_, "XInternAtom");
        load(sendEvent_, "XSendEvent");
        load(sync_, "XSync");
        load(free_, "XFree");
        load(getProtocols_, "XGetWMProtocols");
        if (complete_) connection_ = openDisplay_(display.toLocal8Bit().constData());
    }
    ~XWindows() {
        if (connection_) closeDisplay_(connection_);
        if (x11_) ::dlclose(x11_);
    }
    bool usable() const { return connection_ != nullptr; }

    // Asks every top-level window titled `title` that takes the request to close; how many were asked.
    int close(const std::string& title) {
        const unsigned long protocols = internAtom_(connection_, "WM_PROTOCOLS", 0);
        const unsigned long deleteWindow = internAtom_(connection_, "WM_DELETE_WINDOW", 0);
        unsigned long root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!queryTree_(connection_, defaultRoot_(connection_), &root, &parent, &children, &count)) return 0;
        int asked = 0;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (!fetchName_(connection_, children[i], &name) || !name) continue;
            const bool match = title == name;
            free_(name);
            if (!match || !takesDelete(children[i], deleteWindow)) continue;
            // XClientMessageEvent, in the XEvent union's size.
            union {
                struct {
                    int type;
                    unsigned long serial;
                    int sendEvent;
                    void* display;
                    unsigned long window;
                    unsigned long messageType;
                    int format;
                    long data[5];
                } message;
                long pad[24];
            } event{};
            event.message.type = 33;  // ClientMessage
            event.message.window = children[i];
            event.message.messageType = protocols;
            event.message.format = 32;
            event.message.data[0] = long(deleteWindow);
            event.message.data[1] = 0;  // CurrentTime
            if (sendEvent_(connection_, children[i], 0, 0, &event)) ++asked;
        }
        if (children) free_(children);
        sync_(connection_, 0);
        return asked;
    }

private:
    template <typename Function>
    void load(Function*& function, const char* name) {
        function = reinterpret_cast<Function*>(::dlsym(x11_, name));
        complete_ = complete_ && function;
    }

    // Whether the window lists WM_DELETE_WINDOW among its protocols (the toolkit's helper windows
    // carry the title too, but not this).
    bool takesDelete(unsigned long window, unsigned long deleteWindow) {
        unsigned long* protocols = nullptr;
        int count = 0;
        if (!getProtocols_(connection_, window, &protocols, &count) || !protocols) return false;
        const bool found = std::find(protocols, protocols + count, deleteWindow) != protocols + count;
        free_(protocols);
        return found;
    }

    void* x11_;
    bool complete_ = true;
    void* connection_ = nullptr;
    int (*getProtocols_)(void*, unsigned long, unsigned long**, int*) = nullptr;
    void* (*openDisplay_)(const char*) = nullptr;
    int (*closeDisplay_)(void*) = nullptr;
    unsigned long (*defaultRoot_)(void*) = nullptr;
    int (*queryTree_)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned*) = nullptr;
    int (*fetchName_)(void*, unsigned long, char**) = nullptr;
    unsigned long (*internAtom_)(void*, const char*, int) = nullptr;
    int (*sendEvent_)(void*, unsigned long, int, long, void*) = nullptr;
    int (*sync_)(void*, int) = nullptr;
    int (*free_)(void*) = nullptr;
};

// `quaverly --start` on an Xvfb screen of its own, with its pictures read for QR codes.
class WindowStartEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The window's code runs under the sanitizers offscreen (test_app_window); a whole X server
        // and its OpenGL stack under them say nothing more.
        GTEST_SKIP() << "not run under the sanitizers";
#endif
        ASSERT_TRUE(zbar.usable()) << "libzbar.so.0 (zbar-tools) is missing";
        ASSERT_TRUE(dir.isValid());
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        // Xvfb picks a free display and writes its number.
        dieWithTest(xvfb);
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1280x900x24"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        ASSERT_TRUE(xvfb.waitForStarted(10000));
        ASSERT_TRUE(test::waitUntil([&] { return xvfb.canReadLine(); }, 10s)) << "Xvfb gave no display";
        display = QStringLiteral(":") + QString::fromUtf8(xvfb.readLine()).trimmed();

        dieWithTest(host);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));  // the page's certificate
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        host.setProcessEnvironment(environment);
        host.setProcessChannelMode(QProcess::MergedChannels);  // its complaints, if it has any, go to stderr
        host.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--start")});
        ASSERT_TRUE(host.waitForStarted(10000));
    }

    void TearDown() override {
        if (host.state() != QProcess::NotRunning) {
            host.kill();
            host.waitForFinished(5000);
        }
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        }
    }

    // Pictures of the whole screen until the codes looked for are in one.
    bool look(const std::function<bool()>& enough) {
        const QString picture = dir.filePath(QStringLiteral("screen.xwd"));
        return test::waitUntil(
            [&] {
                QProcess xwd;
                xwd.start(QStringLiteral("xwd"), {QStringLiteral("-root"), QStringLiteral("-display"), display,
                                                 QStringLiteral("-out"), picture});
                if (!xwd.waitForFinished(10000) || xwd.exitCode() != 0) {
                    lastLook = "xwd failed: " + xwd.readAllStandardError().toStdString();
                    return false;
                }
                const auto grey = readXWD(picture, lastLook);
                if (!grey) return false;
                codes = zbar.read(*grey);
                lastLook = codes.empty() ? "no code in the picture" : "the codes read:";
                for (const auto& code : codes) lastLook += " " + code.text;
                return enough();
            },
            30s);
    }
    const FoundCode* find(const std::string& prefix) const {
        for (const auto& code : codes)
            if (code.text.rfind(prefix, 0) == 0) return &code;
        return nullptr;
    }

    // Clicks "Connect manually" under the pairing QR code found at `pageCode`, through the X
    // server as a mouse would, and reads the join link's QR code that it shows.
    std::string openConnectManually(const FoundCode& pageCode) {
        // "Connect manually" stands centred under the code's white frame (176 square and 16 around
        // it), 20 below: its middle is 131 under the code's.
        // The connection goes before the X server does: Xlib ends the process on a lost server.
        auto mouse = std::make_unique<XMouse>(display);
        EXPECT_TRUE(mouse->usable()) << "no XTEST connection to " << display.toStdString();
        if (!mouse->usable()) return {};
        EXPECT_TRUE(mouse->click(int(std::lround(pageCode.x)), int(std::lround(pageCode.y + 131))));
        mouse.reset();
        if (!look([&] { return find("https://") && find("quaverly://join?"); })) {
            ADD_FAILURE() << "no join link under \"Connect manually\" (" << lastLook << ")";
            return {};
        }
        return find("quaverly://join?")->text;
    }

    // Joins the room as the singer Ada with the join link's code, on loopback.
    std::shared_ptr<SessionClient> join(const JoinLink& link) {
        auto client = SessionClient::make();
        client->onSnapshot = [this](const ClientSnapshot& s) { last = s; };
        client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", link.endpoint.port), link.code, "Ada");
        EXPECT_TRUE(test::waitUntil([&] { return last && last->isReady; }, 20s))
            << (last ? last->message : std::string("no snapshot"));
        return client;
    }

    ZBar zbar;
    QTemporaryDir dir;
    QProcess xvfb;
    QProcess host;
    QString display;
    std::vector<FoundCode> codes;
    std::string lastLook = "no picture taken";  // what the last try found, for a failure's message
    std::optional<ClientSnapshot> last;          // the singer's
};

TEST_F(WindowStartEndToEnd, APhonesCameraOpensTheSingerPageAndTheJoinLinkWaitsUnderConnectManually) {
    ASSERT_TRUE(look([&] { return find("https://") != nullptr; }))
        << "no browser link on the screen (" << lastLook << "); the program said: " << host.readAll().toStdString();
    const FoundCode pageCode = *find("https://");
    EXPECT_EQ(codes.size(), 1u) << "one code while the details are closed: " << lastLook;
    EXPECT_EQ(find("quaverly://"), nullptr) << "the join link waits under \"Connect manually\"";

    const std::string joinLink = openConnectManually(pageCode);
    ASSERT_FALSE(joinLink.empty());
    const std::string pageLink = find("https://")->text;
    const auto parsed = JoinLink::parse(joinLink);
    ASSERT_TRUE(parsed) << joinLink;
    EXPECT_EQ(pageLink, pageCode.text) << "the same link before and after";
    EXPECT_NE(pageLink.find("/#" + parsed->code), std::string::npos)
        << pageLink << ": the room's code, in the fragment that browsers never send";

    // The link's host is this machine's published name; on loopback the singer goes straight to it.
    auto client = join(*parsed);
    client->disconnect();
    test::waitUntil([&] { return last && !last->isReady; }, 5s);

    host.terminate();
    EXPECT_TRUE(test::waitUntil([&] { return host.state() == QProcess::NotRunning; }, 5s));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
}

// Closing the window, as a window manager asks when the user clicks its close button, ends the room
// for the singer in it and then the program, at once and without a failure.
TEST_F(WindowStartEndToEnd, ClosingTheWindowEndsTheRoomForItsSingersAndThenTheProgram) {
    ASSERT_TRUE(look([&] { return find("https://") != nullptr; }))
        << "no browser link on the screen (" << lastLook << "); the program said: " << host.readAll().toStdString();
    const std::string joinLink = openConnectManually(*find("https://"));
    const auto parsed = JoinLink::parse(joinLink);
    ASSERT_TRUE(parsed) << joinLink;
    auto client = join(*parsed);
    ASSERT_TRUE(last && last->isReady);

    XWindows windows(display);
    ASSERT_TRUE(windows.usable()) << "no connection to " << display.toStdString();
    ASSERT_EQ(windows.close("Quaverly"), 1) << "one window titled Quaverly";
    EXPECT_TRUE(test::waitUntil([&] { return !last->isReady; }, 10s)) << "the singer is told the room ended";
    EXPECT_EQ(last->message, SessionClient::connectionLostText);
    EXPECT_EQ(last->failure, ClientFailure::hostEndedRoom);
    EXPECT_TRUE(test::waitUntil([&] { return host.state() == QProcess::NotRunning; }, 5s))
        << "the program ends once the room has: " << host.readAll().toStdString();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0) << host.readAll().toStdString();
    client->disconnect();
}

}  // namespace
}  // namespace quaverly
