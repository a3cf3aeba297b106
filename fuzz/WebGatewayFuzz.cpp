// What anyone on the LAN can send the singer page's server, on arbitrary bytes. The first byte picks
// the reader that gets the rest:
//   0  a request head, also fed in two pieces cut where the next two bytes say: both ways must agree,
//      and a head that is read writes back to the same head;
//   1  a page message, as it comes and (minus its first byte) as the value of one field of one kind
//      (picked by that byte), so that each field's rules are reached without first finding the
//      object around them; a message that is read writes back to the same message;
//   2  an audio frame: read exactly when it has the frame's size, and written back to the same bytes;
//   3  a proof: a nonce (up to 32 bytes) and a mac for a fixed code, accepted exactly when the mac is
//      the right one.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "session/Base64.h"
#include "web/HttpRequestHead.h"
#include "web/PageMessage.h"
#include "web/SingerProof.h"

using namespace quaverly;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool sameHead(const HttpRequestHead& a, const HttpRequestHead& b) {
    return a.method == b.method && a.target == b.target && a.version == b.version && a.fields == b.fields;
}

bool sameResult(const HttpRequestHead::Parsed& a, const HttpRequestHead::Parsed& b) {
    if (a.status != b.status || a.size != b.size || a.head.has_value() != b.head.has_value()) return false;
    return !a.head || sameHead(*a.head, *b.head);
}

void checkHead(std::string_view bytes, std::size_t cut) {
    const auto whole = HttpRequestHead::parse(bytes);
    const auto first = HttpRequestHead::parse(bytes.substr(0, cut));
    // More bytes never change an answer given, and a head is never complete before its end.
    if (first.status != HttpRequestHead::Status::incomplete) require(sameResult(first, whole));
    if (whole.status == HttpRequestHead::Status::complete && cut < whole.size)
        require(first.status == HttpRequestHead::Status::incomplete);
    require(whole.head.has_value() == (whole.status == HttpRequestHead::Status::complete));
    if (!whole.head) return;

    const HttpRequestHead& head = *whole.head;
    require(whole.size <= HttpRequestHead::maximumSize && whole.size <= bytes.size());
    require(head.fields.size() <= HttpRequestHead::maximumFields);
    require(!head.target.empty() && head.target[0] == '/');
    // Only the head's own bytes count.
    require(sameResult(HttpRequestHead::parse(bytes.substr(0, whole.size)), whole));

    std::string written = head.method + " " + head.target + " " + head.version + "\r\n";
    for (const auto& [name, value] : head.fields) {
        require(!name.empty());
        for (char c : name) require(!(c >= 'A' && c <= 'Z'));
        require(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'));
        // Without a space after the colon, so that the written head is never longer than the one read.
        written += name + ":" + value + "\r\n";
        const auto single = head.field(name);
        require(single.has_value() == (head.count(name) == 1));
        (void)head.fieldHasToken(name, value);
    }
    written += "\r\n";
    const auto again = HttpRequestHead::parse(written);
    require(again.status == HttpRequestHead::Status::complete && again.size == written.size() && sameHead(*again.head, head));
    require(head.path().size() <= head.target.size());
}

// The page's side of the message, written as the page would.
std::string pageText(const PageMessage& message) {
    nlohmann::ordered_json json;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, PageProof>) {
                json = {{"kind", "proof"}, {"name", m.name}, {"mac", Base64::encode(m.mac)}};
            } else if constexpr (std::is_same_v<T, PageMute>) {
                json = {{"kind", "mute"}, {"muted", m.muted}};
            } else if constexpr (std::is_same_v<T, PageGain>) {
                json = {{"kind", "gain"}, {"db", m.db}};
            } else if constexpr (std::is_same_v<T, PagePlayback>) {
                json = {{"kind", "playback"}, {"action", std::string(playbackActionText(m.action))}};
            } else {
                json = {{"kind", "leave"}};
            }
        },
        message);
    // Strict: a name that is not UTF-8 throws here, and an uncaught exception is a finding.
    return json.dump();
}

bool sameMessage(const PageMessage& a, const PageMessage& b) {
    if (a.index() != b.index()) return false;
    if (auto* p = std::get_if<PageProof>(&a)) return p->name == std::get<PageProof>(b).name && p->mac == std::get<PageProof>(b).mac;
    if (auto* m = std::get_if<PageMute>(&a)) return m->muted == std::get<PageMute>(b).muted;
    if (auto* g = std::get_if<PageGain>(&a)) return g->db == std::get<PageGain>(b).db;
    if (auto* p = std::get_if<PagePlayback>(&a)) return p->action == std::get<PagePlayback>(b).action;
    return true;
}

void checkMessage(std::string_view text) {
    auto message = parsePageMessage(text);
    if (!message) {
        require(!message.error().empty());
        return;
    }
    if (auto* proof = std::get_if<PageProof>(&*message)) {
        require(proof->name.size() <= 200 && proof->mac.size() == SingerProof::macLength);
    }
    if (auto* gain = std::get_if<PageGain>(&*message)) require(std::isfinite(gain->db));
    const std::string written = pageText(*message);
    auto again = parsePageMessage(written);
    require(again.hasValue() && sameMessage(*again, *message));
}

struct Field {
    const char* kind;
    const char* name;
};
const Field fields[] = {
    {"proof", "name"}, {"proof", "mac"}, {"mute", "muted"}, {"gain", "db"}, {"playback", "action"}, {"leave", "kind"},
};

void checkMessages(std::span<const std::uint8_t> rest) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    checkMessage(text);
    if (rest.empty()) return;
    const Field& field = fields[rest[0] % std::size(fields)];
    std::string wrapped = std::string("{\"kind\":\"") + field.kind + "\"";
    // The other field of a proof, so that the one under test is all that can be wrong.
    if (std::string_view(field.kind) == "proof")
        wrapped += std::string_view(field.name) == "name" ? ",\"mac\":\"" + Base64::encode(Bytes(32, 7)) + "\"" : ",\"name\":\"n\"";
    wrapped += std::string(",\"") + field.name + "\":";
    wrapped.append(text.substr(1));
    wrapped += "}";
    checkMessage(wrapped);
}

void checkAudio(std::span<const std::uint8_t> rest) {
    auto check = [](std::span<const std::uint8_t> bytes) {
        const auto frame = parsePageAudioFrame(bytes);
        require(frame.has_value() == (bytes.size() == PageAudioFrame::size));
        if (!frame) return;
        const Bytes written = encodePageAudioFrame(*frame);
        require(written.size() == bytes.size() && std::equal(written.begin(), written.end(), bytes.begin()));
    };
    check(rest);
    if (rest.size() > PageAudioFrame::size) check(rest.first(PageAudioFrame::size));
}

void checkProof(std::span<const std::uint8_t> rest) {
    constexpr std::string_view code = "7K3M-QW2X-9PZR-4HTN-8VCD-1JGB-6YEF";
    const auto nonce = rest.first(std::min(rest.size(), SingerProof::nonceLength));
    const auto mac = rest.subspan(nonce.size());
    const Bytes right = SingerProof::mac(code, nonce);
    const bool isRight = mac.size() == right.size() && std::equal(mac.begin(), mac.end(), right.begin());
    require(SingerProof::verify(code, nonce, mac) == isRight);
    require(SingerProof::verify(code, nonce, right));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        if (rest.size() < 2) return 0;
        const auto head = rest.subspan(2);
        const std::size_t cut = (std::size_t(rest[0]) << 8 | rest[1]) % (head.size() + 1);
        checkHead(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), cut);
        break;
    }
    case 1:
        checkMessages(rest);
        break;
    case 2:
        checkAudio(rest);
        break;
    case 3:
        checkProof(rest);
        break;
    }
    return 0;
}
