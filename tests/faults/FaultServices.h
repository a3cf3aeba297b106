#pragma once
// The services this program takes down on purpose: a PulseAudio server and an Avahi daemon of its
// own, started with scripts/services/* in a directory of the test run (QUAVERLY_TEST_RUN_DIR), so
// that killing or restarting them disturbs no other test. Every process of the program (the host,
// the singers, the recorders in the test itself) reaches them through PULSE_SERVER and
// DBUS_SYSTEM_BUS_ADDRESS, which the program sets before its first test. The session bus (for the
// music player) is the run's own.
#include <chrono>
#include <optional>
#include <string>

namespace quaverly::test::faults {

// Runs scripts/services/<service> <action> on this program's directory; true when it succeeded.
bool service(const std::string& service, const std::string& action);

// The process ID of this program's PulseAudio server, from its PID file.
std::optional<int> pulseServerPid();

// Waits until the process has died (gone, or a zombie waiting for its parent).
bool waitUntilDead(int pid, std::chrono::milliseconds timeout);

}  // namespace quaverly::test::faults
