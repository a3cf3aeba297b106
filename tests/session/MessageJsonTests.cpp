/*
 * Pins down the JSON form of Message in both directions: which payloads decode() accepts and what
 * they give, which it turns down as unreadable, and the exact text encoded() writes. Two tables
 * drive the reading tests, and an accepted row is also written out and read again, so both
 * directions are checked against each other. The writing tests compare whole strings, which makes
 * key order, spacing and number form part of the contract. Round trips then run over messages of
 * several shapes, and the last tests call the PlaybackInfo conversion directly, without a Message
 * around it. The tests share small helpers but no changing state.
 */
#include "session/Message.h"
#include "session/PlaybackInfoJson.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quaverly {
namespace {

// Copies the characters one for one with no terminator added, so the text "" becomes a payload of
// zero bytes, which is what the "empty payload" row feeds to decode().
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Hands back the whole result, not just the message, so that the accepting and the rejecting table
// can both use it.
Expected<Message, MessageError> read(std::string_view json) { return Message::decode(bytesOf(json)); }

// Gives the encoded text for comparison with a literal. If encoding fails, the EXPECT records it
// and the empty string returned makes the caller's comparison fail too, without reading a value
// that isn't there.
std::string written(const Message& m) {
    auto bytes = m.encoded();
    EXPECT_TRUE(bytes.hasValue());
    return bytes ? textOf(*bytes) : std::string();
}

// The fields left out of the designated initializer keep their defaults, so comparing with this
// also proves that decode() set nothing besides the kind.
Message kindOnly(const char* kind) { return Message{.kind = kind}; }

// ---- Reading: a table of accepted inputs with the message each gives --------------------------

struct ReadCase {
    // Shown in failure output only. The generated test name comes from the row's index instead,
    // because labels hold spaces and signs such as "^" that GoogleTest doesn't accept in names.
    const char* label;
    std::string json;
    Message expected;
};

class MessageReadAccepts : public ::testing::TestWithParam<ReadCase> {};

// Checks a row twice: the decoded message must equal the expected one, and encoding that message
// and decoding the result must give an equal message again. The second half catches a value that
// reads correctly but is written in a form that reads differently.
TEST_P(MessageReadAccepts, GivesTheMessage) {
    const ReadCase& c = GetParam();
    auto m = read(c.json);
    // ASSERT, not EXPECT, because the lines below dereference m and must not run when decoding
    // failed.
    ASSERT_TRUE(m.hasValue()) << c.label << ": " << c.json;
    EXPECT_EQ(*m, c.expected) << c.label;
    // Whatever reads writes back and reads to an equal message.
    auto again = Message::decode(*m->encoded());
    ASSERT_TRUE(again.hasValue()) << c.label;
    EXPECT_EQ(*again, *m) << c.label;
}

// 18446744073709551615 needs all 64 bits, while a double has 53 bits of precision and would round
// it up to 2^64. Rows using this value therefore fail if an integer passes through a double on its
// way in or out.
const std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

// Whole numbers count by their exact decimal value, not by how they are spelled: 120.00e-1 is 12,
// 0.0065e4 is 65, and 90071992547409930e-1 is 9007199254740993, which is 2^53 + 1 and would become
// 9007199254740992 as a double. A null field reads like an absent one, except for the kind, which
// the rejecting table covers. Gains may lose precision instead: 1e-400 becomes zero, and
// -3.4028235e38 rounds to the largest negative float. A new row goes anywhere in the list, but it
// shifts the index names of those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageReadAccepts,
    ::testing::Values(
        ReadCase{"kind only", R"({"kind":"ping"})", kindOnly("ping")},
        ReadCase{"unknown key ignored", R"({"kind":"ping","volume":11,"extra":{"a":[1,2]}})", kindOnly("ping")},
        ReadCase{"null muted is not given", R"({"kind":"mute","muted":null})", kindOnly("mute")},
        ReadCase{"every field null", R"({"kind":"x","name":null,"slot":null,"epoch":null,"port":null,"secret":null,
                 "muted":null,"reason":null,"revision":null,"controlsVersion":null,"vocalGainDB":null,
                 "playbackInfo":null,"action":null,"requestID":null,"success":null})", kindOnly("x")},
        ReadCase{"empty kind", R"({"kind":""})", kindOnly("")},
        ReadCase{"unknown kind is still a message", R"({"kind":"dance"})", kindOnly("dance")},
        ReadCase{"whitespace and key order", " {\n \"slot\" : 1 ,\t\"kind\" : \"welcome\" } ",
                 Message{.kind = "welcome", .slot = 1u}},
        ReadCase{"epoch 2^64-1", R"({"kind":"welcome","epoch":18446744073709551615})",
                 Message{.kind = "welcome", .epoch = maxU64}},
        ReadCase{"revision 2^64-1", R"({"kind":"mute","revision":18446744073709551615})",
                 Message{.kind = "mute", .revision = maxU64}},
        ReadCase{"slot 2^32-1", R"({"kind":"x","slot":4294967295})", Message{.kind = "x", .slot = 4294967295u}},
        ReadCase{"port 65535 and 0", R"({"kind":"x","port":65535,"slot":0})",
                 Message{.kind = "x", .slot = 0u, .port = std::uint16_t(65535)}},
        ReadCase{"controlsVersion extremes", R"({"kind":"x","controlsVersion":-9223372036854775808})",
                 Message{.kind = "x", .controlsVersion = std::numeric_limits<std::int64_t>::min()}},
        ReadCase{"controlsVersion max", R"({"kind":"x","controlsVersion":9223372036854775807})",
                 Message{.kind = "x", .controlsVersion = std::numeric_limits<std::int64_t>::max()}},
        ReadCase{"whole number in float form", R"({"kind":"x","slot":1.0,"epoch":1e3,"controlsVersion":-2.0})",
                 Message{.kind = "x", .slot = 1u, .epoch = 1000u, .controlsVersion = -2}},
        ReadCase{"whole in float form at the top of the range",
                 R"({"kind":"x","epoch":18446744073709551615.0,"revision":1.8446744073709551615e19})",
                 Message{.kind = "x", .epoch = maxU64, .revision = maxU64}},
        ReadCase{"integers beyond double precision stay exact",
                 R"({"kind":"x","epoch":9007199254740993,"revision":90071992547409930e-1})",
                 Message{.kind = "x", .epoch = 9007199254740993u, .revision = 9007199254740993u}},
        ReadCase{"fraction digits that are zeros", R"({"kind":"x","slot":120.00e-1,"port":0.0065e4})",
                 Message{.kind = "x", .slot = 12u, .port = std::uint16_t(65)}},
        ReadCase{"negative zero is zero", R"({"kind":"x","slot":-0,"revision":-0.0})",
                 Message{.kind = "x", .slot = 0u, .revision = 0u}},
        ReadCase{"vocalGainDB fraction", R"({"kind":"gain","revision":3,"vocalGainDB":13.5})",
                 Message{.kind = "gain", .revision = 3u, .vocalGainDB = 13.5f}},
        ReadCase{"vocalGainDB integer", R"({"kind":"gain","vocalGainDB":24})", Message{.kind = "gain", .vocalGainDB = 24.0f}},
        ReadCase{"vocalGainDB largest float", R"({"kind":"gain","vocalGainDB":-3.4028235e38})",
                 Message{.kind = "gain", .vocalGainDB = -std::numeric_limits<float>::max()}},
        ReadCase{"vocalGainDB underflow is zero", R"({"kind":"gain","vocalGainDB":1e-400})",
                 Message{.kind = "gain", .vocalGainDB = 0.0f}},
        ReadCase{"vocalGainDB rounded to float", R"({"kind":"gain","vocalGainDB":0.1})", Message{.kind = "gain", .vocalGainDB = 0.1f}},
        ReadCase{"secret base64", R"({"kind":"welcome","secret":"AAECAwQFBgcICQoLDA0ODw=="})",
                 Message{.kind = "welcome", .secret = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}},
        ReadCase{"empty secret", R"({"kind":"welcome","secret":""})", Message{.kind = "welcome", .secret = Bytes{}}},
        ReadCase{"secret one padding", R"({"kind":"x","secret":"/+8="})", Message{.kind = "x", .secret = Bytes{0xff, 0xef}}},
        ReadCase{"playback info minimal", R"({"kind":"status","playbackInfo":{"available":false,"title":"","artist":""}})",
                 Message{.kind = "status", .playbackInfo = PlaybackInfo(false, "", "")}},
        ReadCase{"playback info nulls and extras",
                 R"({"kind":"status","playbackInfo":{"available":true,"title":"T","artist":"A","isPlaying":null,"reason":null,"art":1}})",
                 Message{.kind = "status", .playbackInfo = PlaybackInfo(true, "T", "A")}},
        ReadCase{"playback info full",
                 R"({"kind":"pong","playbackInfo":{"available":false,"title":"T","artist":"A","isPlaying":false,"reason":"Closed"}})",
                 Message{.kind = "pong", .playbackInfo = PlaybackInfo(false, "T", "A", false, "Closed")}},
        ReadCase{"escaped unicode text", R"({"kind":"hello","name":"Zo\u00eb \ud83c\udfa4 \"Q\""})",
                 Message{.kind = "hello", .name = "Zo\xC3\xAB \xF0\x9F\x8E\xA4 \"Q\""}},
        ReadCase{"NUL inside text", R"({"kind":"hello","name":"a\u0000b"})",
                 Message{.kind = "hello", .name = std::string("a\0b", 3)}},
        ReadCase{"action is any text", R"({"kind":"playback","action":"rewind","requestID":"id"})",
                 Message{.kind = "playback", .action = "rewind", .requestID = "id"}},
        ReadCase{"booleans", R"({"kind":"gain","success":false,"muted":true})",
                 Message{.kind = "gain", .muted = true, .success = false}},
        ReadCase{"duplicate key: last wins", R"({"kind":"a","kind":"b"})", kindOnly("b")}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::to_string(info.index); });

// ---- Reading: inputs that make the whole message unreadable ----------------------------------

struct RejectCase {
    // Describes the row in failure output; as with ReadCase, the test name is the index.
    const char* label;
    std::string json;
};

// Separate from MessageReadAccepts because a fixture is tied to one parameter type, and these rows
// carry no expected message.
class MessageReadRejects : public ::testing::TestWithParam<RejectCase> {};

// Requires the whole message to fail, with the same error value for broken JSON, a missing kind, a
// wrong type and a number out of range. A caller can't learn from the error which field was at
// fault.
TEST_P(MessageReadRejects, IsUnreadable) {
    const RejectCase& c = GetParam();
    auto m = read(c.json);
    // Must stop the test when decoding succeeded, since the next line asks for an error that
    // wouldn't exist.
    ASSERT_FALSE(m.hasValue()) << c.label << ": " << c.json;
    EXPECT_EQ(m.error(), MessageError::unreadable);
}

// Several rows would slip through if numbers were checked after conversion to double:
// 1.0000000000000001 rounds to 1, 1e-400 to 0, and 18446744073709551615.5 to 2^64, so the range
// and the fraction have to be judged on the decimal text. For the gain the limit is the rounding
// to float: 3.4028236e38 lies past the midpoint between the largest float and 2^128, so it would
// become infinity, while the accepted 3.4028235e38 lies below it. The last row shows that valid
// fields before a bad one don't rescue the message.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageReadRejects,
    ::testing::Values(
        RejectCase{"empty payload", ""},
        RejectCase{"not JSON", "kind=ping"},
        RejectCase{"truncated", R"({"kind":"ping")"},
        RejectCase{"trailing garbage", R"({"kind":"ping"} x)"},
        RejectCase{"two objects", R"({"kind":"ping"}{"kind":"ping"})"},
        RejectCase{"array", R"([{"kind":"ping"}])"},
        RejectCase{"string", R"("ping")"},
        RejectCase{"null", "null"},
        RejectCase{"no kind", R"({"name":"Ann"})"},
        RejectCase{"null kind", R"({"kind":null})"},
        RejectCase{"numeric kind", R"({"kind":1})"},
        RejectCase{"slot -1", R"({"kind":"welcome","slot":-1})"},
        RejectCase{"slot 2^32", R"({"kind":"welcome","slot":4294967296})"},
        RejectCase{"slot fraction", R"({"kind":"welcome","slot":0.5})"},
        RejectCase{"slot as string", R"({"kind":"welcome","slot":"1"})"},
        RejectCase{"slot as bool", R"({"kind":"welcome","slot":true})"},
        RejectCase{"port 65536", R"({"kind":"welcome","port":65536})"},
        RejectCase{"port negative", R"({"kind":"welcome","port":-1})"},
        RejectCase{"epoch 2^64", R"({"kind":"welcome","epoch":18446744073709551616})"},
        RejectCase{"epoch far beyond", R"({"kind":"welcome","epoch":1e30})"},
        RejectCase{"epoch negative", R"({"kind":"welcome","epoch":-1})"},
        RejectCase{"epoch fraction", R"({"kind":"welcome","epoch":1.5})"},
        RejectCase{"epoch overflowing double", R"({"kind":"welcome","epoch":1e400})"},
        RejectCase{"fraction hidden by double rounding", R"({"kind":"welcome","slot":1.0000000000000001})"},
        RejectCase{"tiny fraction", R"({"kind":"welcome","slot":1e-400})"},
        RejectCase{"out of range hidden by double rounding", R"({"kind":"welcome","epoch":18446744073709551615.5})"},
        RejectCase{"2^64 in float form", R"({"kind":"welcome","epoch":1.8446744073709551616e19})"},
        RejectCase{"huge exponent", R"({"kind":"welcome","epoch":1e999999999999999999999})"},
        RejectCase{"revision fraction", R"({"kind":"mute","revision":2.000001})"},
        RejectCase{"controlsVersion 2^63", R"({"kind":"welcome","controlsVersion":9223372036854775808})"},
        RejectCase{"controlsVersion below -2^63", R"({"kind":"welcome","controlsVersion":-9223372036854775809})"},
        RejectCase{"muted as string", R"({"kind":"mute","muted":"true"})"},
        RejectCase{"muted as number", R"({"kind":"mute","muted":1})"},
        RejectCase{"success as string", R"({"kind":"gain","success":"false"})"},
        RejectCase{"name as number", R"({"kind":"hello","name":7})"},
        RejectCase{"reason as object", R"({"kind":"rejected","reason":{}})"},
        RejectCase{"requestID as number", R"({"kind":"playback","requestID":5})"},
        RejectCase{"action as array", R"({"kind":"playback","action":["next"]})"},
        RejectCase{"vocalGainDB as string", R"({"kind":"gain","vocalGainDB":"12"})"},
        RejectCase{"vocalGainDB beyond float", R"({"kind":"gain","vocalGainDB":1e39})"},
        RejectCase{"vocalGainDB rounding to infinity", R"({"kind":"gain","vocalGainDB":3.4028236e38})"},
        RejectCase{"vocalGainDB overflowing double", R"({"kind":"gain","vocalGainDB":-1e400})"},
        RejectCase{"secret as number", R"({"kind":"welcome","secret":12})"},
        RejectCase{"secret without padding", R"({"kind":"welcome","secret":"AAECAwQFBgcICQoLDA0ODw"})"},
        RejectCase{"secret URL-safe alphabet", R"({"kind":"welcome","secret":"_-8="})"},
        RejectCase{"secret with whitespace", R"({"kind":"welcome","secret":"AAEC AwQF"})"},
        RejectCase{"secret padding inside", R"({"kind":"welcome","secret":"AA==AAAA"})"},
        RejectCase{"secret three padding", R"({"kind":"welcome","secret":"A==="})"},
        RejectCase{"playbackInfo without title",
                   R"({"kind":"playback","playbackInfo":{"available":true,"artist":"A"}})"},
        RejectCase{"playbackInfo without available", R"({"kind":"status","playbackInfo":{"title":"T","artist":"A"}})"},
        RejectCase{"playbackInfo null title", R"({"kind":"status","playbackInfo":{"available":true,"title":null,"artist":"A"}})"},
        RejectCase{"playbackInfo available as string",
                   R"({"kind":"status","playbackInfo":{"available":"yes","title":"T","artist":"A"}})"},
        RejectCase{"playbackInfo isPlaying as number",
                   R"({"kind":"status","playbackInfo":{"available":true,"title":"T","artist":"A","isPlaying":1}})"},
        RejectCase{"playbackInfo reason as bool",
                   R"({"kind":"status","playbackInfo":{"available":true,"title":"T","artist":"A","reason":false}})"},
        RejectCase{"playbackInfo as array", R"({"kind":"status","playbackInfo":[]})"},
        RejectCase{"invalid UTF-8 in text", "{\"kind\":\"hello\",\"name\":\"a\xFF\"}"},
        RejectCase{"lone surrogate escape", R"({"kind":"hello","name":"\ud800"})"},
        RejectCase{"raw control character in string", "{\"kind\":\"hello\",\"name\":\"a\tb\"}"},
        RejectCase{"NaN literal", R"({"kind":"gain","vocalGainDB":NaN})"},
        RejectCase{"comment", R"({"kind":"ping"/*x*/})"},
        RejectCase{"a bad field after good ones", R"({"kind":"welcome","slot":1,"epoch":5,"success":0})"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::to_string(info.index); });

// ---- Writing -----------------------------------------------------------------------------------

TEST(MessageWrite, KindOnlyIsOneKey) { EXPECT_EQ(written(kindOnly("ping")), R"({"kind":"ping"})"); }

// Compares the complete text, so it fixes the key order as well as the absence of spaces. The
// name, reason, revision, action, requestID and success are not set here and must leave no key
// behind, not even one holding null.
TEST(MessageWrite, CompactWithOnlySetFieldsAndNoNull) {
    // The secret repeats one byte so its base64 can be followed by hand: the three bytes AB AB AB
    // split into the six-bit values 42, 58, 46, 43, giving "q6ur". Five such groups use 15 bytes,
    // and the last byte alone gives "qw==".
    const Message welcome{.kind = MessageKind::welcome,
                          .slot = 1u,
                          .epoch = maxU64,
                          .port = std::uint16_t(50000),
                          .secret = Bytes(16, 0xAB),
                          .muted = true,
                          .controlsVersion = 2,
                          .vocalGainDB = 12.0f,
                          .playbackInfo = PlaybackInfo()};
    // A whole gain still shows its fraction, 12.0 and not 12, while integer fields have none. The
    // default PlaybackInfo writes three keys, since its isPlaying and reason are not given.
    EXPECT_EQ(written(welcome),
              R"({"kind":"welcome","slot":1,"epoch":18446744073709551615,"port":50000,)"
              R"("secret":"q6urq6urq6urq6urq6urqw==","muted":true,"controlsVersion":2,"vocalGainDB":12.0,)"
              R"("playbackInfo":{"available":false,"title":"Music on your computer","artist":""}})");
}

// Sixteen bytes make five groups of three with one byte left over: 5 * 4 characters, plus two
// characters and two padding signs, is 24.
TEST(MessageWrite, SecretOf16BytesIs24Base64Characters) {
    Bytes secret;
    // Steps of 17 spread the bytes over the full range, from 0x00, 0x11 and 0x22 up to 15 * 17 =
    // 255, which still fits in a byte.
    for (int i = 0; i < 16; ++i) secret.push_back(std::uint8_t(i * 17));
    // Despite its name, this holds the decoded message; the JSON text itself is built separately
    // below.
    auto json = Message::decode(*Message{.kind = "welcome", .secret = secret}.encoded());
    ASSERT_TRUE(json.hasValue());
    const std::string text = written(Message{.kind = "welcome", .secret = secret});
    // The searched text "secret":" is 10 characters long with its quotes and colon, so start lands
    // on the first base64 character. The next quote after it ends the value, because the base64
    // alphabet has no quote.
    const auto start = text.find("\"secret\":\"") + 10;
    const std::string encoded = text.substr(start, text.find('"', start) - start);
    EXPECT_EQ(encoded.size(), 24u);
    EXPECT_EQ(encoded.substr(22), "==");
    EXPECT_EQ(json->secret, secret);
}

// The text must be the shortest one that reads back to the same float. Widened to double first,
// 0.1f would come out as 0.10000000149011612 instead of 0.1.
TEST(MessageWrite, FloatsUseTheirShortestForm) {
    EXPECT_EQ(written(Message{.kind = "gain", .vocalGainDB = 0.1f}), R"({"kind":"gain","vocalGainDB":0.1})");
    EXPECT_EQ(written(Message{.kind = "gain", .vocalGainDB = -3.25f}), R"({"kind":"gain","vocalGainDB":-3.25})");
    // Takes in the edges of the type: the largest float, the smallest subnormal, a value with no
    // finite decimal equivalent of its source fraction, negative zero and a tiny negative number.
    for (float f : {0.1f, 1.0f / 3.0f, 23.999998f, std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::denorm_min(), -0.0f, -1e-30f}) {
        auto back = Message::decode(*Message{.kind = "gain", .vocalGainDB = f}.encoded());
        ASSERT_TRUE(back.hasValue()) << f;
        // Compares with ==, for which -0.0f and 0.0f are equal, so this loop says nothing about
        // the sign of zero. The checks after the loop look at the written text for that.
        EXPECT_EQ(*back->vocalGainDB, f);
    }
    // Found by fuzzing: a number that underflows to -0 must write the same before and after a trip.
    auto tiny = Message::decode(Bytes(std::begin(R"({"kind":"g","vocalGainDB":-44E-3466777})"),
                                      std::end(R"({"kind":"g","vocalGainDB":-44E-3466777})") - 1));
    ASSERT_TRUE(tiny.hasValue());
    // Writes the message, reads that text and writes it again, and the bytes must match. Comparing
    // the messages would not be enough, because a zero that changed its sign still compares equal.
    EXPECT_EQ(*tiny->encoded(), *Message::decode(*tiny->encoded())->encoded());
    // The sign of zero is dropped on writing, which is what keeps the text the same over repeated
    // trips.
    EXPECT_EQ(written(Message{.kind = "gain", .vocalGainDB = -0.0f}), R"({"kind":"gain","vocalGainDB":0.0})");
}

// JSON has no spelling for infinity or NaN and its text must be valid Unicode, so encoded() has to
// report an error and not write something decode() would turn down.
TEST(MessageWrite, NonFiniteGainOrBadTextIsUnwritable) {
    for (float f : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
        // The valid revision beside the bad gain shows that the message fails as a whole; the gain
        // isn't silently left out.
        auto bytes = Message{.kind = "gain", .revision = 1u, .vocalGainDB = f}.encoded();
        ASSERT_FALSE(bytes.hasValue());
        EXPECT_EQ(bytes.error(), MessageError::unwritable);
    }
    // The byte 0xFF can't occur anywhere in UTF-8.
    auto bad = Message{.kind = "hello", .name = "a\xFF"}.encoded();
    ASSERT_FALSE(bad.hasValue());
    EXPECT_EQ(bad.error(), MessageError::unwritable);
    // C0 80 is an overlong form of the NUL character, which UTF-8 forbids although the two bytes
    // look like a normal pair. Placing it in the title shows that the text check reaches into the
    // nested object.
    auto badNested = Message{.kind = "status", .playbackInfo = PlaybackInfo(true, "\xC0\x80", "")}.encoded();
    EXPECT_FALSE(badNested.hasValue());
}

TEST(MessageWrite, ControlCharactersAreEscaped) {
    EXPECT_EQ(written(Message{.kind = "hello", .name = std::string("a\0\n\"\\", 5)}),
              R"({"kind":"hello","name":"a\u0000\n\"\\"})");
}

// ---- Round trips of every kind as host and client send them ------------------------------------

TEST(MessageRoundTrip, EveryKindAsSent) {
    // Sixteen equal bytes, so the round trip goes through padded base64.
    const Bytes secret(16, 0x5A);
    // Mixes the two optional fields, isPlaying given and reason not, and puts a three-byte UTF-8
    // character in the title.
    const PlaybackInfo info(true, "Title \xE2\x80\x99s", "Artist", true, std::nullopt);
    // Some kinds appear in more than one shape. Mute comes with and without an epoch, and gain
    // comes once as revision and value alone and once as a refusal with success and reason. Add an
    // entry here when a kind gains a new field or combination.
    const std::vector<Message> messages{
        {.kind = MessageKind::hello, .name = "Ann"},
        {.kind = MessageKind::welcome, .slot = 0u, .epoch = maxU64, .port = std::uint16_t(1), .secret = secret,
         .muted = true, .controlsVersion = 2, .vocalGainDB = 12.0f, .playbackInfo = info},
        {.kind = MessageKind::rejected, .reason = "Session full"},
        {.kind = MessageKind::mute, .muted = false, .revision = 7u},
        {.kind = MessageKind::mute, .epoch = 1u, .muted = false, .revision = 7u},
        {.kind = MessageKind::gain, .revision = maxU64, .vocalGainDB = 23.5f},
        {.kind = MessageKind::gain, .reason = "No", .revision = 2u, .vocalGainDB = 12.0f, .success = false},
        {.kind = MessageKind::playback, .action = "playPause", .requestID = "0E8F2D6C-3A1B-4C5D-9E7F-0123456789AB"},
        {.kind = MessageKind::playbackResult, .reason = "Spotify is not running", .playbackInfo = PlaybackInfo(),
         .requestID = "X", .success = false},
        {.kind = MessageKind::status, .playbackInfo = PlaybackInfo(false, "", "", std::nullopt, "Closed")},
        {.kind = MessageKind::ping},
        {.kind = MessageKind::pong, .playbackInfo = info},
        {.kind = MessageKind::leave},
    };
    for (const Message& m : messages) {
        // Encodes directly instead of through written(), because the same bytes are needed for
        // both the text checks and the decoding.
        auto bytes = m.encoded();
        ASSERT_TRUE(bytes.hasValue()) << m.kind;
        // Compact: the library's compact form of the same object is the very same text.
        EXPECT_EQ(nlohmann::ordered_json::parse(textOf(*bytes)).dump(), textOf(*bytes));
        // A plain search for the word is enough, as no text value in the list above contains
        // "null". An added message whose text does would fail here without being wrong.
        EXPECT_EQ(textOf(*bytes).find("null"), std::string::npos) << textOf(*bytes);
        auto back = Message::decode(*bytes);
        ASSERT_TRUE(back.hasValue()) << textOf(*bytes);
        EXPECT_EQ(*back, m) << textOf(*bytes);
    }
}

// Guards the difference between a field that isn't given and one given as zero, false or empty. An
// encoder that tested the value rather than its presence would drop these fields, and the
// comparison at the end would fail.
TEST(MessageRoundTrip, NotGivenStaysDistinctFromZeroFalseAndEmpty) {
    const Message unset{.kind = "x"};
    const Message zeros{.kind = "x", .name = "", .slot = 0u, .epoch = 0u, .port = std::uint16_t(0), .secret = Bytes{},
                        .muted = false, .reason = "", .revision = 0u, .controlsVersion = 0, .vocalGainDB = 0.0f,
                        .action = "", .requestID = "", .success = false};
    // Without this, the test could pass for the wrong reason: if equality treated unset and zero
    // alike, the round trip below would prove nothing.
    EXPECT_NE(unset, zeros);
    auto back = Message::decode(*zeros.encoded());
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(*back, zeros);
}

// ---- PlaybackInfo's JSON object -----------------------------------------------------------------

TEST(PlaybackInfoJson, UnsetOptionalsLeaveExactlyThreeKeys) {
    // Comparing the dumped text checks the order of the keys too, since ordered_json keeps them in
    // the order they were inserted.
    EXPECT_EQ(playbackInfoToJson(PlaybackInfo(true, "T", "A")).dump(), R"({"available":true,"title":"T","artist":"A"})");
    // A false isPlaying is still a given value and must be written.
    EXPECT_EQ(playbackInfoToJson(PlaybackInfo(false, "T", "A", false, "R")).dump(),
              R"({"available":false,"title":"T","artist":"A","isPlaying":false,"reason":"R"})");
}

TEST(PlaybackInfoJson, MissingIsPlayingReadsAsNotGivenMissingTitleFails) {
    // Conversion failure shows up as an empty optional. An absent isPlaying is no failure and
    // stays unset, so a reader can tell "unknown" from "paused".
    auto info = playbackInfoFromJson(nlohmann::ordered_json::parse(R"({"available":true,"title":"T","artist":"A"})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->isPlaying.has_value());
    EXPECT_FALSE(playbackInfoFromJson(nlohmann::ordered_json::parse(R"({"available":true,"artist":"A"})")).has_value());
    EXPECT_FALSE(playbackInfoFromJson(nlohmann::ordered_json::parse(R"({"available":true,"title":"T"})")).has_value());
    // The parsed value is a JSON string, not an object. The conversion has to answer with an empty
    // optional here and not let an exception out.
    EXPECT_FALSE(playbackInfoFromJson(nlohmann::ordered_json::parse(R"("x")")).has_value());
}

}  // namespace
}  // namespace quaverly
