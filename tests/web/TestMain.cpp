// Entry point of the web test programs: GoogleTest inside a QCoreApplication, so that tests can
// run the main thread's event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "support/SanitizerDefaults.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
