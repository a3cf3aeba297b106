// Frames built from fuzzer-chosen payloads, fed to the framer in fuzzer-chosen chunks, must come out
// as exactly the payloads that went in; a stream of raw bytes must never crash the framer.
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/ControlFramer.h"

using quaverly::Bytes;
using quaverly::ControlFramer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte picks the chunk-size pattern; the rest is cut into payloads by length bytes.
    const std::uint8_t pattern = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    std::vector<Bytes> payloads;
    Bytes stream;
    while (!rest.empty()) {
        std::size_t length = rest[0];
        if (rest[0] == 0xFF && rest.size() > 2) length = (std::size_t(rest[1]) << 8 | rest[2]) % 9000;
        rest = rest.subspan(1);
        Bytes payload(length);
        for (std::size_t i = 0; i < length; ++i) payload[i] = rest.empty() ? std::uint8_t(i) : rest[i % rest.size()];
        rest = rest.subspan(std::min<std::size_t>(rest.size(), length));
        auto frame = ControlFramer::encode(payload);
        if (!frame) {
            if (length <= ControlFramer::maximumLength) std::abort();
            continue;
        }
        payloads.push_back(std::move(payload));
        stream.insert(stream.end(), frame->begin(), frame->end());
    }

    ControlFramer framer;
    std::vector<Bytes> cut;
    std::size_t at = 0, step = 0;
    while (at < stream.size()) {
        const std::size_t chunk = std::min<std::size_t>(stream.size() - at, 1 + (pattern * 131 + step * 977) % 9000);
        auto got = framer.append(std::span(stream).subspan(at, chunk));
        if (!got) std::abort();
        for (auto& p : *got) cut.push_back(std::move(p));
        at += chunk;
        ++step;
    }
    if (cut != payloads || !framer.pending().empty()) std::abort();

    // Raw input straight into a framer: any outcome but a crash is fine.
    ControlFramer raw;
    (void)raw.append(std::span(data, size));
    return 0;
}
