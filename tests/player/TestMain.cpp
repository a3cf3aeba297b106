// The player tests run inside a QCoreApplication (the controller's answers come back through its
// event loop), each program on a session bus of its own: what it sees on the bus is what its own
// tests put there.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "support/OwnSessionBus.h"
#include "support/SanitizerDefaults.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new quaverly::test::OwnSessionBus);
    const int status = RUN_ALL_TESTS();
    // Watchers and timers released with deleteLater() by the last test go before the application.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
