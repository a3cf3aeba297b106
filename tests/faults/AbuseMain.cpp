// Entry point of the abuse tests: GoogleTest inside a QCoreApplication (whose thread is the main
// thread that host and clients publish to), or, started with --flooder, the hostile peer the
// tests run beside the host as a process of its own.
#include <QCoreApplication>
#include <cstring>

#include <gtest/gtest.h>

#include "faults/Flooder.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--flooder") == 0) return quaverly::test::runFlooder(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
