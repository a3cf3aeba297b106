// Entry point of the end-to-end tests: GoogleTest inside a QCoreApplication, whose thread is the
// main thread that host and client publish to.
#include <QCoreApplication>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define QUAVERLY_E2E_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUAVERLY_E2E_TSAN 1
#endif
#endif

#ifdef QUAVERLY_E2E_TSAN
// Qt and OpenSSL are not built with ThreadSanitizer; accesses made inside them cannot be matched
// with their locks and are ignored. Races in our own code are still reported. The DNS-SD test runs
// avahi-browse (fork and exec at once), which is safe with threads running.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1:die_after_fork=0"; }
#endif

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Sockets and timers released with deleteLater() by the last test go before the application.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
