#include "faults/HostProcess.h"

#include <csignal>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "support/Wait.h"

namespace quaverly::test::faults {

HostProcess::HostProcess(const std::map<QString, QString>& environment) {
    EXPECT_TRUE(config_.isValid());
    auto variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());  // no saved speaker or player
    for (const auto& [key, value] : environment) variables.insert(key, value);
    process_.setProcessEnvironment(variables);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });  // never outlives the test
    process_.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--json")});
    EXPECT_TRUE(process_.waitForStarted(10000)) << process_.errorString().toStdString();
}

HostProcess::~HostProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void HostProcess::read() {
    while (process_.canReadLine()) {
        const QByteArray text = process_.readLine().trimmed();
        if (text.isEmpty()) continue;
        auto state = nlohmann::json::parse(text.toStdString(), nullptr, false);
        EXPECT_FALSE(state.is_discarded()) << "not a JSON line: " << text.toStdString();
        if (!state.is_discarded()) lines_.push_back(Line{std::move(state), Clock::now()});
    }
    errors_ += process_.readAllStandardError().toStdString();
}

const std::vector<HostProcess::Line>& HostProcess::lines() {
    read();
    return lines_;
}

std::optional<std::size_t> HostProcess::waitFor(const Condition& condition, std::chrono::milliseconds timeout,
                                                std::size_t from) {
    std::optional<std::size_t> found;
    std::size_t next = from;
    waitUntil(
        [&] {
            read();
            for (; next < lines_.size() && !found; ++next)
                if (condition(lines_[next].state)) found = next;
            return found.has_value();
        },
        timeout);
    return found;
}

std::optional<std::size_t> HostProcess::waitForNext(const Condition& condition, std::chrono::milliseconds timeout) {
    return waitFor(condition, timeout, lines().size());
}

nlohmann::json HostProcess::latest() {
    read();
    return lines_.empty() ? nlohmann::json::object() : lines_.back().state;
}

const std::string& HostProcess::errors() {
    read();
    return errors_;
}

std::optional<int> HostProcess::exitCode() const {
    if (process_.state() != QProcess::NotRunning) return std::nullopt;
    return process_.exitCode();
}

const nlohmann::json* singerNamed(const nlohmann::json& state, const std::string& name) {
    if (!state.contains("singers")) return nullptr;
    for (const auto& singer : state["singers"])
        if (singer.value("name", std::string()) == name) return &singer;
    return nullptr;
}

bool hasPublishedLink(const nlohmann::json& state) {
    return state.value("joinURI", std::string()).find("host=quaverly-test.local&") != std::string::npos;
}

}  // namespace quaverly::test::faults
