#pragma once
// Why the voice output could not be routed or started. The layers above show `description()`.
#include <cstdint>
#include <string>

namespace quaverly {

class OutputError {
public:
    enum class Kind {
        device,        // the sound server refused the speaker; `status()` holds its error code
        noOutputUnit,  // no sound server could be reached
        notReady,      // the output did not become ready in time
    };

    static OutputError device(std::int32_t status) { return OutputError(Kind::device, status); }
    static OutputError noOutputUnit() { return OutputError(Kind::noOutputUnit, 0); }
    static OutputError notReady() { return OutputError(Kind::notReady, 0); }

    Kind kind() const { return kind_; }
    // The server's error code for `device`; 0 otherwise.
    std::int32_t status() const { return status_; }
    std::string description() const;

    bool operator==(const OutputError&) const = default;

private:
    OutputError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_;
};

}  // namespace quaverly
