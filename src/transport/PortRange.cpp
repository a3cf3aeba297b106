#include "transport/PortRange.h"

#include <atomic>
#include <charconv>
#include <random>

namespace quaverly {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1024 || value > 65535) return std::nullopt;
    return std::uint16_t(value);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<PortRange> PortRange::parse(std::string_view text) {
    text = trimmed(text);
    const auto dash = text.find('-');
    const auto first = parsePort(trimmed(text.substr(0, dash)));
    const auto last = dash == std::string_view::npos ? first : parsePort(trimmed(text.substr(dash + 1)));
    if (!first || !last || *first > *last) return std::nullopt;
    return PortRange{*first, *last};
}

std::string PortRange::text() const {
    if (any()) return "any";
    if (first == last) return std::to_string(first);
    return std::to_string(first) + "-" + std::to_string(last);
}

std::vector<std::uint16_t> PortRange::order() const {
    if (any()) return {0};
    const unsigned count = unsigned(last) - first + 1;
    // Each listener starts one port further on than the last one did (the first from a random
    // port), so that a new invite does not take the port the previous one just let go of.
    static std::atomic<unsigned> turn{std::random_device{}()};
    const unsigned start = turn.fetch_add(1, std::memory_order_relaxed) % count;
    std::vector<std::uint16_t> ports;
    ports.reserve(count);
    for (unsigned i = 0; i < count; ++i) ports.push_back(std::uint16_t(first + (start + i) % count));
    return ports;
}

}  // namespace quaverly
