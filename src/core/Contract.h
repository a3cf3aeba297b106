#pragma once
// Broken calling contracts are programming errors: they stop the process in every build type,
// with a message saying which contract was broken and where.

namespace quaverly::detail {
[[noreturn]] void contractFailure(const char* condition, const char* message, const char* file, int line) noexcept;
}

#define QUAVERLY_REQUIRE(condition, message)                                                       \
    do {                                                                                           \
        if (!(condition)) [[unlikely]]                                                             \
            ::quaverly::detail::contractFailure(#condition, (message), __FILE__, __LINE__);        \
    } while (false)

// A place the program can never reach when every contract holds (for example an enumeration value
// out of range); stops the process like a broken contract.
#define QUAVERLY_UNREACHABLE(message) ::quaverly::detail::contractFailure("unreachable", (message), __FILE__, __LINE__)
