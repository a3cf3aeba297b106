// The last reference to a renderer can sit in a hand-off still queued to the main thread when the
// application object goes (the room's voice sink hands it there): the application's own clean-up
// then releases it, and the program must still end. This program is that case alone: its
// application object goes with the hand-off still queued, and CTest's time-out fails it if its end
// hangs (before the fix it hung every time).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "audio/VoiceRenderer.h"

namespace quaverly {
namespace {

TEST(VoiceRendererRelease, ARendererTheApplicationsCleanUpReleasesLetsTheProgramEnd) {
    auto renderer = VoiceRenderer::create();
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), [last = std::move(renderer)] {},
                                          Qt::QueuedConnection));
}

}  // namespace
}  // namespace quaverly
