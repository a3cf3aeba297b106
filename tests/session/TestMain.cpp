// Shared entry point of the session test programs: GoogleTest inside a QCoreApplication so that
// tests can run the main thread's event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"

#ifdef QUAVERLY_SESSION_TEST_TSAN
// Qt and OpenSSL are not built with ThreadSanitizer: accesses made inside them (the event
// dispatcher's wake-up descriptor, Qt's own queues) cannot be matched with their locks and are
// ignored. Races in our code are still reported; hand-offs through Qt's queues that our code relies
// on are marked with test::handOff / test::takeOver.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Sockets and timers released with deleteLater() by the last test go before the application.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
