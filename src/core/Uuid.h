#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quaverly {

// A 128-bit identifier; random ones are version 4. Its text form is 36 upper-case characters.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    static std::optional<Uuid> fromText(std::string_view text);  // accepts either letter case
    std::string text() const;

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace quaverly

template <>
struct std::hash<quaverly::Uuid> {
    std::size_t operator()(const quaverly::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
