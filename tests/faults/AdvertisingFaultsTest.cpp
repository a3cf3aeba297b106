// The Avahi daemon restarting under an open room: the room is advertised again by itself, the same
// room, and a singer with only the code finds and joins it.
#include "faults/FaultServices.h"
#include "faults/ProcessFaultsFixture.h"
#include "support/Wait.h"

namespace quaverly::test::faults {
namespace {

TEST_F(ProcessFaultsTest, TheRoomIsAdvertisedAgainAfterTheAvahiDaemonRestarts) {
    openRoom();
    const nlohmann::json before = host->latest();
    const QString entry = QStringLiteral("Quaverly  127.0.0.1 port %1\n").arg(before["port"].get<int>());
    SingerRun rooms;
    auto listed = [&] {
        rooms = runSinger({QStringLiteral("--list-rooms")});
        return rooms.exitCode == 0 && rooms.output.contains(entry);
    };
    ASSERT_TRUE(waitUntil(listed, 20s)) << rooms.output.toStdString();

    ASSERT_TRUE(service("avahi", "stop-daemon"));
    const SingerRun none = runSinger({QStringLiteral("--list-rooms")});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.output.contains(QStringLiteral("No Avahi daemon is running"))) << none.output.toStdString();
    ASSERT_TRUE(service("avahi", "start-daemon"));
    const auto restarted = Clock::now();
    ASSERT_TRUE(waitUntil(listed, 30s)) << rooms.output.toStdString();
    reportFigure("advertisedAgainAfterSeconds", secondsBetween(restarted, Clock::now()));

    const nlohmann::json after = host->latest();
    EXPECT_TRUE(after["running"].get<bool>());
    EXPECT_EQ(after["code"], before["code"]) << "the same room, not a new one";
    EXPECT_EQ(after["port"], before["port"]);

    const std::size_t from = host->lines().size();
    singers.push_back(std::make_unique<SingerProcess>(
        QStringList{QStringLiteral("--code"), QString::fromStdString(before["code"].get<std::string>()),
                    QStringLiteral("--name"), QStringLiteral("Dee"), QStringLiteral("--tone"), QStringLiteral("440"),
                    QStringLiteral("--json")}));
    EXPECT_TRUE(host->waitFor([](const nlohmann::json& s) { return singerNamed(s, "Dee") != nullptr; }, 20s, from))
        << singers.back()->output().toStdString();
}

}  // namespace
}  // namespace quaverly::test::faults
