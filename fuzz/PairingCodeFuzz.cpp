// Any text either fails to parse or yields a secret whose code parses back to the same secret.
#include <cstdlib>
#include <string_view>

#include "core/PairingCode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto secret = quaverly::PairingCode::parse(text);
    if (!secret) return 0;
    if (secret->size() != 16) std::abort();
    auto code = quaverly::PairingCode::encode(*secret);
    if (!code || code->size() != 34) std::abort();
    auto again = quaverly::PairingCode::parse(*code);
    if (!again || *again != *secret) std::abort();
    return 0;
}
