// Whatever decodes must encode back to exactly the same bytes.
#include <cstdlib>
#include <span>

#include "core/AudioPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = quaverly::AudioPacket::decode(std::span(data, size));
    if (!packet) return 0;
    auto bytes = packet->encoded();
    if (!bytes || bytes->size() != size || !std::equal(bytes->begin(), bytes->end(), data)) std::abort();
    return 0;
}
