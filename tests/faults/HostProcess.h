#pragma once
// `quaverly --headless --json` as a process, with a configuration directory of its own: every
// state line it prints, with the time the test read it, and what it said on standard error.
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quaverly::test::faults {

using Clock = std::chrono::steady_clock;

class HostProcess {
public:
    struct Line {
        nlohmann::json state;
        Clock::time_point readAt;
    };
    using Condition = std::function<bool(const nlohmann::json&)>;

    // Extra environment variables for the program (on top of this process's).
    explicit HostProcess(const std::map<QString, QString>& environment = {});
    ~HostProcess();  // SIGTERM, SIGKILL if it does not end
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Every line read so far (reads what has arrived first).
    const std::vector<Line>& lines();
    // Waits for a line at index `from` or later that satisfies the condition; its index.
    std::optional<std::size_t> waitFor(const Condition& condition, std::chrono::milliseconds timeout,
                                       std::size_t from = 0);
    // The same, from the next line to arrive.
    std::optional<std::size_t> waitForNext(const Condition& condition, std::chrono::milliseconds timeout);
    // The latest state (an empty object before the first line).
    nlohmann::json latest();
    // Standard error so far: the voice output's notices.
    const std::string& errors();
    // The exit code once it has ended (nothing while it runs).
    std::optional<int> exitCode() const;

private:
    void read();

    QTemporaryDir config_;
    QProcess process_;
    std::vector<Line> lines_;
    std::string errors_;
};

// The singer of that name in a state line, if it is there.
const nlohmann::json* singerNamed(const nlohmann::json& state, const std::string& name);

// A line whose join link names the host as the private Avahi daemon publishes it: until the daemon
// has told the host its name, the link carries the system's host name, which only a real
// network's daemon would answer for.
bool hasPublishedLink(const nlohmann::json& state);

}  // namespace quaverly::test::faults
