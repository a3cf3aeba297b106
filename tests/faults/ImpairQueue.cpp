// impair_queue: a bad network path made in user space, for the fault tests. This kernel has no
// netem qdisc, so an NFQUEUE rule hands the datagrams to this program instead; each one is dropped
// or accepted after a delay drawn from a fixed seed. The kernel keeps the packet meanwhile; only its
// id is held here, and a timer gives the verdicts when they are due. Packets that draw a shorter
// delay overtake earlier ones, so the path also reorders.
//
// Prints "impair_queue: ready" once bound to the queue and, on SIGINT or SIGTERM, accepts what it
// still holds and prints one line of totals:
//   impair_queue: seen 2400 dropped 240 delayed 2160 reordered 700 held-at-most 8
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/netfilter.h>
#include <poll.h>
#include <queue>
#include <random>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace {

constexpr char usage[] =
    "Usage: impair_queue [--queue N] [--seed S] [--loss PERCENT] [--delay MS] [--jitter MS]\n"
    "Gives a verdict on every packet an NFQUEUE rule hands to queue N (default 0): PERCENT of them\n"
    "(default 10) are dropped, the others accepted after DELAY +/- JITTER ms (default 20 +/- 10,\n"
    "uniform), so that some overtake earlier ones. All choices come from the seed (default 1).\n"
    "Needs CAP_NET_ADMIN in the rule's network namespace. Prints \"impair_queue: ready\" once bound;\n"
    "SIGINT or SIGTERM accept what is held, print the totals and exit 0.\n";

struct Options {
    unsigned queue = 0;
    std::uint64_t seed = 1;
    double loss = 10.0;   // percent
    double delay = 20.0;  // milliseconds
    double jitter = 10.0; // milliseconds either side
};

struct Held {
    std::int64_t due;       // CLOCK_MONOTONIC nanoseconds
    std::uint64_t arrival;  // order in which the packet reached us
    std::uint32_t id;
    bool operator>(const Held& other) const { return due != other.due ? due > other.due : arrival > other.arrival; }
};

struct State {
    Options options;
    std::mt19937_64 random;
    nfq_q_handle* queue = nullptr;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    std::uint64_t seen = 0, dropped = 0, delayed = 0, reordered = 0;
    std::uint64_t newestReleased = 0;  // arrival number + 1 of the latest-arriving packet let through
    std::size_t mostHeld = 0;

    // Uniform in [0, 1), the same on every C++ library (unlike the standard distributions).
    double draw() { return double(random() >> 11) * 0x1.0p-53; }
};

std::int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-h" || name == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        const char* value = argv[++i];
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || !(number >= 0)) return false;
        if (name == "--queue" && number <= 65535) options.queue = unsigned(number);
        else if (name == "--seed") options.seed = std::uint64_t(number);
        else if (name == "--loss" && number <= 100) options.loss = number;
        else if (name == "--delay") options.delay = number;
        else if (name == "--jitter") options.jitter = number;
        else return false;
    }
    return options.jitter <= options.delay;
}

int onPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
    auto& state = *static_cast<State*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    const std::uint64_t arrival = state.seen++;
    // Two draws per packet whatever the outcome, so a packet's fate depends only on its place.
    const double lose = state.draw();
    const double spread = state.draw();
    if (lose * 100.0 < state.options.loss) {
        ++state.dropped;
        return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
    }
    const double milliseconds = state.options.delay + (2.0 * spread - 1.0) * state.options.jitter;
    state.held.push(Held{now() + std::int64_t(milliseconds * 1e6), arrival, id});
    state.mostHeld = std::max(state.mostHeld, state.held.size());
    return 0;
}

void release(State& state, std::int64_t until) {
    while (!state.held.empty() && state.held.top().due <= until) {
        const Held packet = state.held.top();
        state.held.pop();
        nfq_set_verdict(state.queue, packet.id, NF_ACCEPT, 0, nullptr);
        ++state.delayed;
        if (packet.arrival + 1 < state.newestReleased) ++state.reordered;  // a later one went first
        state.newestReleased = std::max(state.newestReleased, packet.arrival + 1);
    }
}

void arm(int timer, const State& state) {
    itimerspec when{};
    if (!state.held.empty()) {
        const std::int64_t due = std::max<std::int64_t>(state.held.top().due, 1);
        when.it_value.tv_sec = due / 1'000'000'000;
        when.it_value.tv_nsec = due % 1'000'000'000;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);  // all zero: disarmed
}

}  // namespace

int main(int argc, char** argv) {
    State state;
    if (!parse(argc, argv, state.options)) {
        std::fputs(usage, stderr);
        return 2;
    }
    state.random.seed(state.options.seed);

    nfq_handle* handle = nfq_open();
    if (handle == nullptr) {
        std::fprintf(stderr, "impair_queue: cannot open a netfilter queue connection: %s\n", std::strerror(errno));
        return 1;
    }
    nfq_bind_pf(handle, AF_INET);  // only needed on old kernels; harmless on new ones
    state.queue = nfq_create_queue(handle, std::uint16_t(state.options.queue), &onPacket, &state);
    if (state.queue == nullptr || nfq_set_mode(state.queue, NFQNL_COPY_META, 0) < 0) {
        std::fprintf(stderr, "impair_queue: cannot bind queue %u: %s\n", state.options.queue, std::strerror(errno));
        nfq_close(handle);
        return 1;
    }
    nfq_set_queue_maxlen(state.queue, 4096);
    const int socket = nfq_fd(handle);
    int on = 1;
    setsockopt(socket, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int stop = signalfd(-1, &signals, SFD_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    std::printf("impair_queue: ready on queue %u (seed %llu, loss %g %%, delay %g +/- %g ms)\n", state.options.queue,
                static_cast<unsigned long long>(state.options.seed), state.options.loss, state.options.delay,
                state.options.jitter);
    std::fflush(stdout);

    std::vector<char> buffer(0x10000);
    for (bool running = true; running;) {
        pollfd fds[3] = {{socket, POLLIN, 0}, {timer, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t count = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (count > 0) nfq_handle_packet(handle, buffer.data(), int(count));
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t ignored = read(timer, &expirations, sizeof expirations);
        }
        release(state, now());
        arm(timer, state);
        if (fds[2].revents & POLLIN) running = false;
    }

    release(state, INT64_MAX);
    std::printf("impair_queue: seen %llu dropped %llu delayed %llu reordered %llu held-at-most %zu\n",
                static_cast<unsigned long long>(state.seen), static_cast<unsigned long long>(state.dropped),
                static_cast<unsigned long long>(state.delayed), static_cast<unsigned long long>(state.reordered),
                state.mostHeld);
    std::fflush(stdout);
    nfq_destroy_queue(state.queue);
    nfq_close(handle);
    return 0;
}
