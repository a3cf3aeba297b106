// Test entry for the channel tests: they run on the application's event loop on the main thread.
#include <QCoreApplication>
#include <QNetworkProxy>
#include <gtest/gtest.h>

#include "support/SanitizerDefaults.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // The tests' own probe and peer sockets talk to loopback directly (the library's do anyway).
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
