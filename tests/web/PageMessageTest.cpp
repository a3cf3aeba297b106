/*
 * Pins down the page protocol in both directions: how text and binary audio frames from the page
 * are parsed, and what JSON the host writes back. Parsing is tested as strict, so each message
 * kind is shown once in accepted forms and then in a table of near misses that must all be refused
 * with a reason. Frames are checked byte by byte as well as by a round trip, since a round trip
 * alone would miss an error made the same way in both directions. Host messages are compared as
 * exact text where the form matters, and as parsed JSON where only the content does.
 */
#include "web/PageMessage.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/Base64.h"
#include "session/ClientSnapshot.h"

namespace quaverly {
namespace {

using Json = nlohmann::json;

Bytes macBytes() {
    Bytes mac(32);
    // Gives 32 different bytes, falling by 7 from 0xF0 to 0x17 (240 - 31 * 7 = 23), so a swapped,
    // lost or repeated byte shows in a comparison.
    for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<std::uint8_t>(0xF0 - i * 7);
    return mac;
}
const std::string mac64 = Base64::encode(macBytes());

// Both arguments are raw JSON, put in without quoting or escaping. A caller that wants a string
// passes the quotes too, which lets the refusal cases pass 7, an object or broken UTF-8 in the
// same place.
std::string proofWith(const std::string& nameJson, const std::string& macJson = "\"" + mac64 + "\"") {
    return R"({"kind":"proof","name":)" + nameJson + R"(,"mac":)" + macJson + "}";
}

TEST(PageMessage, ReadsEachKind) {
    {
        auto m = parsePageMessage(proofWith("\"Zoë 🎤\""));
        ASSERT_TRUE(m.hasValue()) << m.error();
        const auto& proof = std::get<PageProof>(*m);
        EXPECT_EQ(proof.name, "Zoë 🎤");
        // Compares the decoded bytes, so the parser has to undo the Base64 and not just pass the
        // text on.
        EXPECT_EQ(proof.mac, macBytes());
    }
    {
        // Escapes, surrogate pairs included, arrive as UTF-8; field order does not matter.
        auto m = parsePageMessage(R"({"mac":")" + mac64 + R"(","name":"A\u00e9\ud83c\udfa4","kind":"proof"})");
        ASSERT_TRUE(m.hasValue()) << m.error();
        EXPECT_EQ(std::get<PageProof>(*m).name, "Aé🎤");
    }
    {
        auto m = parsePageMessage(proofWith(R"("")"));
        ASSERT_TRUE(m.hasValue()) << "an empty name is the room's to judge";
        EXPECT_EQ(std::get<PageProof>(*m).name, "");
    }
    for (bool muted : {true, false}) {
        auto m = parsePageMessage(std::string(R"({"kind":"mute","muted":)") + (muted ? "true" : "false") + "}");
        ASSERT_TRUE(m.hasValue());
        EXPECT_EQ(std::get<PageMute>(*m).muted, muted);
    }
    struct GainCase {
        const char* text;
        float db;
    };
    // Integers, fractions and exponents are all valid numbers for a gain. The last one is 2^64 -
    // 1, which JSON reads as an integer and which rounds to 2^64 as a float. Since -0.0f == 0.0f,
    // the sign of a zero is not checked.
    for (const auto& g : {GainCase{"6", 6.0f}, GainCase{"-3.5", -3.5f}, GainCase{"0", 0.0f}, GainCase{"1e2", 100.0f},
                          GainCase{"-0.0", 0.0f}, GainCase{"18446744073709551615", 18446744073709551615.0f}}) {
        // No range in decibels is enforced at this level: 100 passes, and only what a finite float
        // cannot hold is refused in the next test.
        auto m = parsePageMessage(std::string(R"({"kind":"gain","db":)") + g.text + "}");
        ASSERT_TRUE(m.hasValue()) << g.text;
        EXPECT_EQ(std::get<PageGain>(*m).db, g.db) << g.text;
    }
    struct ActionCase {
        const char* text;
        PlaybackAction action;
    };
    for (const auto& a : {ActionCase{"previous", PlaybackAction::previous}, ActionCase{"playPause", PlaybackAction::playPause},
                          ActionCase{"next", PlaybackAction::next}}) {
        auto m = parsePageMessage(std::string(R"({"kind":"playback","action":")") + a.text + "\"}");
        ASSERT_TRUE(m.hasValue()) << a.text;
        EXPECT_EQ(std::get<PagePlayback>(*m).action, a.action);
    }
    {
        // Whitespace around and between the tokens is valid JSON and must not count as extra
        // content.
        auto m = parsePageMessage(" {\"kind\" : \"leave\"}\n");
        ASSERT_TRUE(m.hasValue());
        EXPECT_TRUE(std::holds_alternative<PageLeave>(*m));
    }
}

TEST(PageMessage, RefusesWhatIsNotExactlyAMessage) {
    struct Case {
        const char* label;
        std::string text;
    };
    // Exactly the longest name allowed. The refusal case adds one more "n" to make 201 bytes, and
    // the check after the loop accepts it unchanged.
    const std::string name200(200, 'n');
    // 67 three-byte characters: 201 bytes although only 67 characters.
    std::string euros;
    for (int i = 0; i < 67; ++i) euros += "€";
    // Each text is meant to break one rule, so that a failing label points at the rule that was
    // lost. The last case is a valid leave message followed by spaces, which would be accepted if
    // short, so only its length can be the reason for refusing it.
    const Case cases[] = {
        // Not a JSON object.
        {"empty text", ""},
        {"not JSON", "kind=leave"},
        {"array", R"([{"kind":"leave"}])"},
        {"string", R"("leave")"},
        {"number", "1"},
        {"null", "null"},
        {"two objects", R"({"kind":"leave"}{"kind":"leave"})"},
        {"trailing comma", R"({"kind":"leave",})"},
        {"comment", R"({"kind":"leave"/* x */})"},
        {"truncated", R"({"kind":"lea)"},
        // Kind.
        {"no kind", R"({"muted":true})"},
        {"kind not a string", R"({"kind":1})"},
        {"kind null", R"({"kind":null})"},
        {"unknown kind", R"({"kind":"dance"})"},
        {"kind in another case", R"({"kind":"Leave"})"},
        {"host's kind from the page", R"({"kind":"challenge","nonce":"AAAA"})"},
        // Exactly the fields of the kind.
        {"duplicate kind", R"({"kind":"leave","kind":"leave"})"},
        {"duplicate field with a different value", R"({"kind":"mute","muted":true,"muted":false})"},
        {"extra field on leave", R"({"kind":"leave","x":1})"},
        {"extra null field", R"({"kind":"mute","muted":true,"slot":null})"},
        {"missing muted", R"({"kind":"mute"})"},
        {"missing db", R"({"kind":"gain"})"},
        {"missing action", R"({"kind":"playback"})"},
        {"missing mac", R"({"kind":"proof","name":"a"})"},
        {"missing name", R"({"kind":"proof","mac":")" + mac64 + "\"}"},
        {"proof with an extra field", R"({"kind":"proof","name":"a","mac":")" + mac64 + R"(","x":0})"},
        {"field of another kind", R"({"kind":"mute","db":3})"},
        // Types.
        {"muted as a number", R"({"kind":"mute","muted":1})"},
        {"muted as text", R"({"kind":"mute","muted":"true"})"},
        {"muted null", R"({"kind":"mute","muted":null})"},
        {"db as text", R"({"kind":"gain","db":"6"})"},
        {"db null", R"({"kind":"gain","db":null})"},
        {"db as an array", R"({"kind":"gain","db":[6]})"},
        {"action as a number", R"({"kind":"playback","action":1})"},
        {"unknown action", R"({"kind":"playback","action":"stop"})"},
        {"action in another case", R"({"kind":"playback","action":"PlayPause"})"},
        {"name as a number", proofWith("7")},
        {"name as an object", proofWith(R"({"first":"a"})")},
        {"mac as an array", proofWith("\"a\"", "[1,2]")},
        // Values.
        {"huge gain", R"({"kind":"gain","db":1e39})"},
        {"gain beyond double", R"({"kind":"gain","db":1e400})"},
        {"huge negative gain", R"({"kind":"gain","db":-3.5e38})"},
        {"NaN gain", R"({"kind":"gain","db":NaN})"},
        {"infinite gain", R"({"kind":"gain","db":Infinity})"},
        {"mac of 31 bytes", proofWith("\"a\"", "\"" + Base64::encode(Bytes(31, 7)) + "\"")},
        {"mac of 33 bytes", proofWith("\"a\"", "\"" + Base64::encode(Bytes(33, 1)) + "\"")},
        {"mac not base64", proofWith("\"a\"", R"("not base64 at all, not at all, not at all!!!")")},
        {"mac URL-safe base64", proofWith("\"a\"", "\"" + std::string(43, '_') + "=\"")},
        {"mac without padding", proofWith("\"a\"", "\"" + mac64.substr(0, 43) + "\"")},
        {"empty mac", proofWith("\"a\"", "\"\"")},
        {"name over 200 bytes", proofWith("\"" + name200 + "n\"")},
        {"name over 200 bytes in few characters", proofWith("\"" + euros + "\"")},
        {"name with invalid UTF-8", proofWith("\"a\xff\"")},
        {"name with an overlong encoding", proofWith("\"\xc0\xaf\"")},
        {"name with a UTF-8 surrogate", proofWith("\"\xed\xa0\x80\"")},
        {"name with a lone escaped surrogate", proofWith(R"("\ud83c")")},
        {"name cut inside a character", proofWith("\"\xe2\x82\"")},
        {"too long a text", R"({"kind":"leave"})" + std::string(maximumPageMessageSize, ' ')},
    };
    for (const auto& c : cases) {
        auto m = parsePageMessage(c.text);
        EXPECT_FALSE(m.hasValue()) << c.label;
        // A refusal must also say why; the guard keeps error() from being asked of a result that
        // holds a value.
        if (!m.hasValue()) EXPECT_FALSE(m.error().empty()) << c.label;
    }
    // The bounds themselves are accepted.
    EXPECT_TRUE(parsePageMessage(proofWith("\"" + name200 + "\"")).hasValue());
    // Just under the largest float, about 3.4028e38, while 1e39 in the table lies above it
    // although a double could hold it.
    EXPECT_TRUE(parsePageMessage(R"({"kind":"gain","db":3.4e38})").hasValue());
    std::string euros66;
    // 66 * 3 = 198 bytes, the most whole euro signs that fit into 200.
    for (int i = 0; i < 66; ++i) euros66 += "€";
    EXPECT_TRUE(parsePageMessage(proofWith("\"" + euros66 + "\"")).hasValue()) << "198 bytes";
    std::string escaped;
    // Each escape takes six characters but decodes to one byte, so the name is 200 bytes long and
    // 1200 characters as written. The limit on the whole message must leave room for that.
    for (int i = 0; i < 200; ++i) escaped += "\\u0001";
    EXPECT_TRUE(parsePageMessage(proofWith("\"" + escaped + "\"")).hasValue()) << "the longest name written out in escapes";
}

TEST(PageMessage, AudioFrames) {
    PageAudioFrame frame;
    // All bytes within each number differ, so a wrong byte order or a shifted field cannot go
    // unnoticed.
    frame.sequence = 0xA1B2C3D4u;
    frame.frameIndex = 0x0102030405060708ull;
    // A ramp from -16000 up to 239 * 137 - 16000 = 16743, which stays inside 16 bits and gives
    // each sample its own value. The first three are then replaced by the two extremes and -1,
    // where sign handling goes wrong most easily.
    for (std::size_t i = 0; i < PageAudioFrame::frameCount; ++i)
        frame.samples[i] = static_cast<std::int16_t>(static_cast<int>(i) * 137 - 16000);
    frame.samples[0] = -32768;
    frame.samples[1] = 32767;
    frame.samples[2] = -1;

    const Bytes bytes = encodePageAudioFrame(frame);
    ASSERT_EQ(bytes.size(), PageAudioFrame::size);
    // 4 bytes of sequence, 8 of frame index and 240 samples of 2 bytes: 12 + 480 = 492. The
    // literal keeps a change of the constant from silently changing the wire format.
    ASSERT_EQ(PageAudioFrame::size, 492u);
    // Little-endian throughout, as the page's DataView writes it.
    EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 12)),
              (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
    // -32768 is 0x8000, 32767 is 0x7FFF and -1 is 0xFFFF, each with its low byte first.
    EXPECT_EQ((Bytes(bytes.begin() + 12, bytes.begin() + 18)), (Bytes{0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}));

    const auto read = parsePageAudioFrame(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sequence, frame.sequence);
    EXPECT_EQ(read->frameIndex, frame.frameIndex);
    EXPECT_EQ(read->samples, frame.samples);
    EXPECT_EQ(encodePageAudioFrame(*read), bytes);

    // Only the exact size is a frame. Besides empty, header only and one byte off, the list has
    // 252 bytes, as for 120 samples, and 972 bytes, as for 240 samples of four bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{12}, PageAudioFrame::size - 1, PageAudioFrame::size + 1,
                             std::size_t{4 + 8 + 2 * 120}, std::size_t{4 + 8 + 4 * 240}}) {
        const Bytes other(size, 0x55);
        EXPECT_FALSE(parsePageAudioFrame(other)) << size << " bytes";
    }
}

TEST(PageMessage, HostMessagesAreCompactJson) {
    Bytes nonce(32);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    // Compared as text, so the order of the fields and the absence of spaces are part of the test.
    EXPECT_EQ(challengeMessage(nonce), R"({"kind":"challenge","nonce":")" + Base64::encode(nonce) + "\"}");
    // In the raw string the backslashes are literal: the quotes around x must come out escaped.
    EXPECT_EQ(refusedMessage("wrongCode", "The code \"x\" is wrong"),
              R"({"kind":"refused","reason":"wrongCode","message":"The code \"x\" is wrong"})");
    EXPECT_EQ(endedMessage("The host ended the room"), R"({"kind":"ended","message":"The host ended the room"})");
    // Broken UTF-8 from anywhere is written as U+FFFD rather than failing.
    const auto ended = Json::parse(endedMessage("bad \xff byte"), nullptr, false);
    ASSERT_FALSE(ended.is_discarded());
    EXPECT_EQ(ended["message"], "bad \xef\xbf\xbd byte");
}

TEST(PageMessage, StatusCarriesTheSnapshot) {
    ClientSnapshot snapshot;  // defaults: not ready, muted, no slot, no control error, isPlaying unknown
    {
        const auto json = Json::parse(statusMessage(snapshot), nullptr, false);
        ASSERT_TRUE(json.is_object());
        // Comparing the whole object makes a missing, renamed or added field fail. Values that are
        // not known are sent as null rather than left out, so the page finds the same fields in
        // each status.
        const Json expected = {
            {"kind", "status"},
            {"ready", false},
            {"muted", true},
            {"slot", nullptr},
            {"message", "Choose a computer to join"},
            {"gainDB", 12},
            {"controls", false},
            {"controlError", nullptr},
            {"packetsSent", 0},
            {"playback", {{"title", "Music on your computer"}, {"artist", ""}, {"isPlaying", nullptr}}},
        };
        EXPECT_EQ(json, expected) << statusMessage(snapshot);
    }

    // Every field now differs from its default, so a field that is not carried over, or is mixed
    // up with another, shows.
    snapshot.isReady = true;
    snapshot.isMuted = false;
    snapshot.slot = 3;
    snapshot.message = "Singing in slot 3";
    snapshot.vocalGainDB = 0.1f;
    snapshot.supportsSingerControls = true;
    snapshot.controlError = "The host refused";
    snapshot.packetsSent = 18446744073709551615ull;
    snapshot.playback = PlaybackInfo(true, "Song \xff", "Artist", true);
    // The two numbers are searched for in the text because parsing could hide a loss. 0.1f widened
    // to a double would print as 0.10000000149011612, and 2^64 - 1 passed through a double would
    // become 18446744073709551616.
    const std::string text = statusMessage(snapshot);
    EXPECT_NE(text.find("\"gainDB\":0.1,"), std::string::npos) << "the float's shortest form: " << text;
    EXPECT_NE(text.find("\"packetsSent\":18446744073709551615,"), std::string::npos) << "exact to 64 bits: " << text;
    const auto json = Json::parse(text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << text;
    EXPECT_EQ(json["ready"], true);
    EXPECT_EQ(json["muted"], false);
    EXPECT_EQ(json["slot"], 3);
    EXPECT_EQ(json["message"], "Singing in slot 3");
    EXPECT_EQ(json["controls"], true);
    EXPECT_EQ(json["controlError"], "The host refused");
    EXPECT_EQ(json["playback"]["title"], "Song \xef\xbf\xbd");
    EXPECT_EQ(json["playback"]["artist"], "Artist");
    EXPECT_EQ(json["playback"]["isPlaying"], true);
    // The fields are checked one by one here, so the counts are what catches an extra one.
    EXPECT_EQ(json.size(), 10u);
    EXPECT_EQ(json["playback"].size(), 3u);
}

}  // namespace
}  // namespace quaverly
