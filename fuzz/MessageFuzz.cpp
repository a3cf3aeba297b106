// The control message reader on arbitrary bytes: it must never crash, and whatever it reads must
// write back (a read message always holds valid UTF-8 and finite numbers) and read to an equal
// message. Besides the raw input, the input minus its first byte is also tried as the value of one
// known field (picked by that byte), so the fuzzer reaches each field's rules without first having
// to discover the JSON object around them.
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>

#include "session/Message.h"

using quaverly::Bytes;
using quaverly::Message;

namespace {

void check(std::span<const std::uint8_t> json) {
    auto message = Message::decode(json);
    if (!message) return;
    auto written = message->encoded();
    if (!written) std::abort();
    auto again = Message::decode(*written);
    if (!again || !(*again == *message)) std::abort();
    // Writing is deterministic.
    auto rewritten = again->encoded();
    if (!rewritten || *rewritten != *written) std::abort();
}

const char* const fields[] = {"name",    "slot",   "epoch",           "port",        "secret",
                              "muted",   "reason", "revision",        "controlsVersion", "vocalGainDB",
                              "playbackInfo", "action", "requestID", "success",     "kind"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(std::span<const std::uint8_t>(data, size));
    if (size == 0) return 0;

    const char* field = fields[data[0] % std::size(fields)];
    std::string wrapped = std::string("{\"kind\":\"k\",\"") + field + "\":";
    wrapped.append(reinterpret_cast<const char*>(data + 1), size - 1);
    wrapped += "}";
    check(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size()));
    return 0;
}
