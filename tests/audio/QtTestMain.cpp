// Test entry for tests that need the application's event loop on the main thread.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <gtest/gtest.h>

#include "support/SanitizerDefaults.h"
#include <unistd.h>

namespace {

// The thread sanitizer cannot see the sound server's writes into memory it shares with this
// process, and reports the client library's reads of it as races. Under the sanitizer the tests
// talk to the server over the socket alone.
void avoidSharedMemoryUnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    static std::string path = "/tmp/quaverly-tsan-client-" + std::to_string(getpid()) + ".conf";
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs("enable-shm = no\nenable-memfd = no\n", file);
        std::fclose(file);
        setenv("PULSE_CLIENTCONFIG", path.c_str(), 1);
        std::atexit([] { std::remove(path.c_str()); });
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    avoidSharedMemoryUnderThreadSanitizer();
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Objects released with deleteLater() by the last test go before the application.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
