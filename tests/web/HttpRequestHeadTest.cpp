/*
 * Checks how the head of an HTTP request is parsed from a buffer that may hold too little, exactly
 * enough or more than one head. Each parse gives one of four statuses: complete, incomplete,
 * malformed or too large. A complete result also carries the parsed head and the number of bytes
 * it took, so a caller can tell where the following data begins. The tests go from a full browser
 * request through repeated fields, cut input and limits to tables of heads that must be refused or
 * accepted. Parsing is always given the whole buffer from its start, so the tests share no state
 * beyond one constant sample request.
 */
#include "web/HttpRequestHead.h"

#include <string>

#include <gtest/gtest.h>

namespace quaverly {
namespace {

using Status = HttpRequestHead::Status;

// What Chromium sends when it opens the page's WebSocket.
const std::string upgradeHead =
    "GET /singer?v=1 HTTP/1.1\r\n"
    "Host: 192.168.1.20:8443\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Pragma: no-cache\r\n"
    "Upgrade: websocket\r\n"
    "Origin: https://192.168.1.20:8443\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "User-Agent:Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    "X-Empty:\r\n"
    "X-Spaces: \t padded value \t \r\n"
    "\r\n";

TEST(HttpRequestHead, ReadsACompleteHead) {
    const std::string body = "body bytes that belong to whatever comes next";
    // Bytes after the empty line are not part of the head: size must come out as the length of
    // upgradeHead alone, without the body.
    const auto parsed = HttpRequestHead::parse(upgradeHead + body);
    ASSERT_EQ(parsed.status, Status::complete);
    ASSERT_TRUE(parsed.head);
    EXPECT_EQ(parsed.size, upgradeHead.size());
    const HttpRequestHead& head = *parsed.head;
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/singer?v=1");
    EXPECT_EQ(head.path(), "/singer");
    EXPECT_EQ(head.version, "HTTP/1.1");
    // The sample has twelve field lines, kept in the order they were sent: index 0 is Host and
    // index 5 the WebSocket version. Names are stored in lower case.
    ASSERT_EQ(head.fields.size(), 12u);
    // The extra parentheses keep the commas in the pair from being read as separate macro
    // arguments.
    EXPECT_EQ(head.fields[0], (std::pair<std::string, std::string>{"host", "192.168.1.20:8443"}));
    EXPECT_EQ(head.fields[5].first, "sec-websocket-version");

    EXPECT_EQ(head.field("origin"), "https://192.168.1.20:8443");
    EXPECT_EQ(head.field("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==") << "names compare without case";
    EXPECT_EQ(head.field("user-agent"), "Mozilla/5.0 (X11; Linux x86_64)") << "no space after the colon";
    // A field that is present without a value gives an empty string, which differs from the
    // nullopt of a field that is absent, as with cookie below.
    EXPECT_EQ(head.field("x-empty"), "");
    EXPECT_EQ(head.field("x-spaces"), "padded value") << "spaces and tabs around the value dropped, inside kept";
    EXPECT_EQ(head.field("cookie"), std::nullopt);

    // The value is "keep-alive, Upgrade": it is split at the commas, and each part is compared as
    // a whole and without regard to case.
    EXPECT_TRUE(head.fieldHasToken("connection", "upgrade"));
    EXPECT_TRUE(head.fieldHasToken("connection", "Keep-Alive"));
    EXPECT_TRUE(head.fieldHasToken("upgrade", "WebSocket"));
    EXPECT_FALSE(head.fieldHasToken("connection", "close"));
    EXPECT_FALSE(head.fieldHasToken("connection", "keep")) << "whole tokens only";
    EXPECT_FALSE(head.fieldHasToken("accept-encoding", "gzip, deflate")) << "one token, not a run of them";
    EXPECT_FALSE(head.fieldHasToken("absent", "upgrade"));
}

// field() answers nullopt both for a repeated field and for an absent one, and count() tells them
// apart: 2 for host, 0 for cookie. fieldHasToken() instead looks through every line of that name.
TEST(HttpRequestHead, RepeatedFields) {
    const auto parsed = HttpRequestHead::parse(
        "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\nConnection: keep-alive\r\nConnection: upgrade\r\nOrigin: x\r\n\r\n");
    ASSERT_EQ(parsed.status, Status::complete);
    const HttpRequestHead& head = *parsed.head;
    EXPECT_EQ(head.count("host"), 2u);
    EXPECT_EQ(head.field("host"), std::nullopt) << "a repeated field has no single value";
    EXPECT_EQ(head.count("origin"), 1u);
    EXPECT_EQ(head.count("cookie"), 0u);
    EXPECT_TRUE(head.fieldHasToken("connection", "upgrade")) << "a list split over two lines";
    EXPECT_EQ(head.path(), "/");
}

// The cuts run from no bytes at all to all but the last one. Some fall between CR and LF, so a CR
// at the end of the input has to mean "wait for more", although a bare CR inside a line is
// malformed.
TEST(HttpRequestHead, EveryCutOfAValidHeadIsIncomplete) {
    for (std::size_t cut = 0; cut < upgradeHead.size(); ++cut) {
        const auto parsed = HttpRequestHead::parse(std::string_view(upgradeHead).substr(0, cut));
        EXPECT_EQ(parsed.status, Status::incomplete) << "cut at " << cut;
        EXPECT_FALSE(parsed.head);
    }
    EXPECT_EQ(HttpRequestHead::parse(upgradeHead).status, Status::complete);
}

TEST(HttpRequestHead, SizeBounds) {
    const std::string start = "GET / HTTP/1.1\r\n";
    auto withPadding = [&](std::size_t total) {
        // One field whose value fills the head up to `total` bytes including the final empty line.
        const std::size_t fixed = start.size() + std::string("X-Pad: \r\n\r\n").size();
        return start + "X-Pad: " + std::string(total - fixed, 'a') + "\r\n\r\n";
    };
    const std::string atLimit = withPadding(HttpRequestHead::maximumSize);
    ASSERT_EQ(atLimit.size(), HttpRequestHead::maximumSize);
    // The limit counts the head only: four more bytes behind a head of exactly the maximum size
    // change neither the status nor the size.
    const auto fits = HttpRequestHead::parse(atLimit + "more");
    EXPECT_EQ(fits.status, Status::complete);
    EXPECT_EQ(fits.size, HttpRequestHead::maximumSize);

    const std::string overLimit = withPadding(HttpRequestHead::maximumSize + 1);
    EXPECT_EQ(HttpRequestHead::parse(overLimit).status, Status::tooLarge);
    // Refused as soon as the limit is reached without an end, not only once the end arrives.
    EXPECT_EQ(HttpRequestHead::parse(std::string_view(overLimit).substr(0, HttpRequestHead::maximumSize)).status, Status::tooLarge);
    // One byte below the limit the answer is still incomplete, so the step to tooLarge comes
    // exactly when maximumSize bytes are there without an end.
    EXPECT_EQ(HttpRequestHead::parse(std::string_view(overLimit).substr(0, HttpRequestHead::maximumSize - 1)).status,
              Status::incomplete);
    // Without a line end there is no request line to judge, so the size limit alone has to stop
    // this input.
    EXPECT_EQ(HttpRequestHead::parse(std::string(1 << 20, 'G')).status, Status::tooLarge) << "a megabyte without a line end";

    // Builds heads with count different short fields, such as "X-F0: v" and "X-F1: v". Unfinished
    // ones stop after the last field line, without the empty line that ends a head. One-letter
    // values keep the byte count low, so that the number of fields is what gets tested.
    auto withFields = [&](std::size_t count, bool finished) {
        std::string head = start;
        for (std::size_t i = 0; i < count; ++i) head += "X-F" + std::to_string(i) + ": v\r\n";
        return finished ? head + "\r\n" : head;
    };
    // This also requires that the maximum number of short fields fits within maximumSize; if the
    // limits are changed so that it does not, this check fails.
    const auto most = HttpRequestHead::parse(withFields(HttpRequestHead::maximumFields, true));
    EXPECT_EQ(most.status, Status::complete);
    EXPECT_EQ(most.head->fields.size(), HttpRequestHead::maximumFields);
    // One field too many is reported as tooLarge and not as malformed, although each line is well
    // formed.
    EXPECT_EQ(HttpRequestHead::parse(withFields(HttpRequestHead::maximumFields + 1, true)).status, Status::tooLarge);
    EXPECT_EQ(HttpRequestHead::parse(withFields(HttpRequestHead::maximumFields + 1, false)).status, Status::tooLarge)
        << "refused before the head ends";
}

TEST(HttpRequestHead, RefusesMalformedHeads) {
    struct Case {
        const char* label;
        // A std::string and not a char pointer, because two of the heads contain NUL bytes. One
        // adds the NUL as a character, the other passes its length of 15, since a plain literal
        // would be cut at the first NUL.
        std::string head;
    };
    // The malformed status is expected even where the input also lacks a proper ending, as with
    // the bare LF cases; answering incomplete there would leave a caller waiting for more. The
    // label names the broken rule in the failure message.
    const Case cases[] = {
        {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n"},
        {"bare LF after a field", "GET / HTTP/1.1\r\nHost: a\n\r\n"},
        {"bare LF as the empty line", "GET / HTTP/1.1\r\nHost: a\r\n\n"},
        {"bare CR inside a field", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"},
        {"obsolete line folding with a space", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n"},
        {"obsolete line folding with a tab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n"},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
        {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n"},
        {"field without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n"},
        {"empty field name", "GET / HTTP/1.1\r\n: a\r\n\r\n"},
        {"separator in a field name", "GET / HTTP/1.1\r\nHo(st: a\r\n\r\n"},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a") + '\0' + "b\r\n\r\n"},
        {"escape in a value", "GET / HTTP/1.1\r\nHost: a\x1b[0m\r\n\r\n"},
        {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n"},
        {"control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n"},
        {"absolute-form target", "GET https://192.168.1.20:8443/ HTTP/1.1\r\n\r\n"},
        {"authority-form target", "CONNECT 192.168.1.20:8443 HTTP/1.1\r\n\r\n"},
        {"asterisk-form target", "OPTIONS * HTTP/1.1\r\n\r\n"},
        {"network-path target", "GET //evil.example/ HTTP/1.1\r\n\r\n"},
        {"fragment in the target", "GET /#x HTTP/1.1\r\n\r\n"},
        {"non-ASCII in the target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n"},
        {"two spaces in the request line", "GET  / HTTP/1.1\r\n\r\n"},
        {"missing version", "GET /\r\n\r\n"},
        {"extra word in the request line", "GET / HTTP/1.1 x\r\n\r\n"},
        {"lower-case version", "GET / http/1.1\r\n\r\n"},
        {"odd version", "GET / HTTP/11\r\n\r\n"},
        {"empty method", " / HTTP/1.1\r\n\r\n"},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n"},
        {"leading space in the request line", " GET / HTTP/1.1\r\n\r\n"},
        {"TLS handshake on the plain port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)},
    };
    for (const auto& c : cases) {
        const auto parsed = HttpRequestHead::parse(c.head);
        // EXPECT lets the loop go on after a failure, so one run lists every head that was wrongly
        // judged.
        EXPECT_EQ(parsed.status, Status::malformed) << c.label;
        // A refused head is not handed out in part, whatever was read before the bad line.
        EXPECT_FALSE(parsed.head) << c.label;
    }
}

TEST(HttpRequestHead, MalformedAsSoonAsTheBadLineEnds) {
    // The server closes on the first bad line; it does not wait for the rest of the head.
    EXPECT_EQ(HttpRequestHead::parse("GET / HTTP/1.1\r\nHost : a\r\n").status, Status::malformed);
    // A line ended by LF alone is judged on the spot, without waiting to see whether a field line
    // follows.
    EXPECT_EQ(HttpRequestHead::parse("GET / HTTP/1.1\n").status, Status::malformed);
    // The target is checked with the request line, before a single field has arrived.
    EXPECT_EQ(HttpRequestHead::parse("GET https://x/ HTTP/1.1\r\n").status, Status::malformed);
}

TEST(HttpRequestHead, AcceptsTheFormsItShould) {
    struct Case {
        const char* label;
        std::string head;
        // The target is kept as sent, with "%20" left undecoded, and the path is the part before
        // the question mark: "/a?" gives the target "/a?" and the path "/a".
        std::string method, target, path;
    };
    // These mark where the refusals stop: a head may have no fields, not even Host, and bytes
    // above ASCII are allowed in a value although they are refused in the target.
    const Case cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\n\r\n", "GET", "/", "/"},
        {"no fields at all, HTTP/1.0", "GET /page.css HTTP/1.0\r\n\r\n", "GET", "/page.css", "/page.css"},
        {"other method", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/x", "/x"},
        {"query with odd characters", "GET /a/b.js?x=1&y=%20;z HTTP/1.1\r\n\r\n", "GET", "/a/b.js?x=1&y=%20;z", "/a/b.js"},
        {"empty query", "GET /a? HTTP/1.1\r\n\r\n", "GET", "/a?", "/a"},
        {"UTF-8 in a value", "GET / HTTP/1.1\r\nX-Name: Zo\xc3\xab\r\n\r\n", "GET", "/", "/"},
    };
    for (const auto& c : cases) {
        const auto parsed = HttpRequestHead::parse(c.head);
        // ASSERT, because the lines below read through parsed.head, which holds a head only when
        // parsing is complete.
        ASSERT_EQ(parsed.status, Status::complete) << c.label;
        // Nothing follows these heads, so the size has to equal the whole input, including the
        // final empty line.
        EXPECT_EQ(parsed.size, c.head.size()) << c.label;
        EXPECT_EQ(parsed.head->method, c.method) << c.label;
        EXPECT_EQ(parsed.head->target, c.target) << c.label;
        EXPECT_EQ(parsed.head->path(), c.path) << c.label;
    }
}

}  // namespace
}  // namespace quaverly
