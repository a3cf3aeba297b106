// The player tests run inside a QCoreApplication: the access check comes back through its event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "support/SanitizerDefaults.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
