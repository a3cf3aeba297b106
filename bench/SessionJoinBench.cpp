// Joining a room on loopback: the time from SessionClient::connect() to the client's ready snapshot
// reaching its owner on the main thread. That covers the TLS handshake, "hello", admission, the
// host's per-singer DTLS listener, "welcome" and the DTLS handshake with its cookie exchange.
// Between joins (untimed) the singer leaves and the host opens its next invite.
//
// Reported per run: the median and the 95th percentile in milliseconds (counters), besides Google
// Benchmark's mean of the manual times.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "session/SessionClient.h"
#include "session/SessionHost.h"

using namespace quaverly;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the main thread's event loop until `done` holds (checked after every event batch that
// `poke` signals) or the deadline passes.
bool runUntil(const std::function<bool()>& done, std::function<void()>& poke, std::chrono::seconds deadline) {
    if (done()) return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    poke = [&] {
        if (done()) loop.quit();
    };
    timeout.start(deadline);
    loop.exec();
    poke = nullptr;
    return done();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(std::ceil(fraction * double(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

void BM_JoinToReady(benchmark::State& state) {
    std::function<void()> poke;
    auto host = SessionHost::make();
    HostSnapshot room;
    host->onSnapshot = [&](const HostSnapshot& snapshot) {
        room = snapshot;
        if (poke) poke();
    };
    auto client = SessionClient::make();
    ClientSnapshot singer;
    Clock::time_point readyAt;
    client->onSnapshot = [&](const ClientSnapshot& snapshot) {
        if (snapshot.isReady && !singer.isReady) readyAt = Clock::now();
        singer = snapshot;
        if (poke) poke();
    };
    host->start();

    std::vector<double> milliseconds;
    for (auto _ : state) {
        // An open invite with nobody in the room.
        if (!runUntil([&] { return room.port != 0 && !room.code.empty() && room.singers.empty(); }, poke,
                      std::chrono::seconds(10))) {
            state.SkipWithError("the host opened no invite");
            break;
        }
        const HostSnapshot invite = room;
        singer = ClientSnapshot{};
        singer.message = SessionClient::connectingText;  // until the client says otherwise
        const Clock::time_point start = Clock::now();
        client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", invite.port), invite.code, "Bench");
        if (!runUntil([&] { return singer.isReady || singer.message != SessionClient::connectingText; }, poke,
                      std::chrono::seconds(15)) ||
            !singer.isReady) {
            state.SkipWithError(("not ready: " + singer.message).c_str());
            break;
        }
        const double seconds = std::chrono::duration<double>(readyAt - start).count();
        state.SetIterationTime(seconds);
        milliseconds.push_back(seconds * 1000.0);

        client->disconnect();
        runUntil(
            [&] {
                return singer.message == SessionClient::disconnectedText && room.code != invite.code &&
                       room.singers.empty() && room.port != 0;
            },
            poke, std::chrono::seconds(10));
    }
    if (!milliseconds.empty()) {
        state.counters["median_ms"] = percentile(milliseconds, 0.5);
        state.counters["p95_ms"] = percentile(milliseconds, 0.95);
        state.counters["max_ms"] = percentile(milliseconds, 1.0);
    }
    client.reset();
    host->stop();
    QEventLoop settle;
    QTimer::singleShot(100, &settle, &QEventLoop::quit);
    settle.exec();
}

BENCHMARK(BM_JoinToReady)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
