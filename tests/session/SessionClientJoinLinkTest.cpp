// Reading a join link into the endpoint and code a session client connects with.
#include <gtest/gtest.h>

#include "session/JoinLink.h"

namespace quaverly {
namespace {

// Each row pairs one accepted link with the host, port and code it must yield, so another accepted
// spelling needs just another row.
TEST(SessionClientJoinLink, ReadsHostPortAndCode) {
    struct Case {
        const char* link;
        const char* host;
        std::uint16_t port;
        const char* code;
    };
    // The rows with ports 1 and 65535 sit at both ends of the accepted range. In the last row
    // "00080" must read as decimal 80, so leading zeros neither fail nor change the base, and
    // "%20c%20" must become "c": blanks around the code are dropped even when they appear only
    // after decoding.
    for (const Case& c : {
             Case{"quaverly://join?host=studio.local&port=50123&code=ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345", "studio.local",
                  50123, "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345"},
             // Scheme and host in any case, a trailing slash, fields in another order, unknown fields.
             Case{"QUAVERLY://JOIN/?code=abc&extra=1&port=1&host=192.168.1.20", "192.168.1.20", 1, "abc"},
             // Percent-encoded values; a plus sign is itself.
             Case{"quaverly://join?host=studio%2Dmac.local&port=65535&code=A%2BB", "studio-mac.local", 65535, "A+B"},
             // IPv6 literals with or without brackets.
             Case{"quaverly://join?host=%5Bfe80::1%5D&port=7000&code=c", "fe80::1", 7000, "c"},
             Case{"quaverly://join?host=::1&port=7000&code=c", "::1", 7000, "c"},
             // Surrounding white space of a pasted link.
             Case{"  quaverly://join?host=h&port=00080&code=%20c%20\n", "h", 80, "c"},
         }) {
        SCOPED_TRACE(c.link);
        auto link = JoinLink::parse(c.link);
        // Asserted before the result is dereferenced, since a refused link holds an error and no
        // value. A failure here also leaves the rows after it unrun.
        ASSERT_TRUE(link.hasValue());
        EXPECT_EQ(link->endpoint, SessionClientEndpoint::hostAndPort(c.host, c.port));
        EXPECT_EQ(link->code, c.code);
    }
}

TEST(SessionClientJoinLink, RefusesAnythingElseWithAReason) {
    struct Case {
        const char* link;
        JoinLinkError error;
    };
    // The host is judged after decoding, so "%0A" and "%20" are refused like the raw characters. A
    // port is digits alone: "+80" fails although it would read as 80, and 65536, one past the
    // 16-bit range, must not wrap to 0. A field given twice is refused; neither the first nor the
    // last value wins.
    for (const Case& c : {
             Case{"", JoinLinkError::notAJoinLink},
             Case{"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345", JoinLinkError::notAJoinLink},
             Case{"https://join?host=h&port=1&code=c", JoinLinkError::notAJoinLink},
             Case{"quaverly://leave?host=h&port=1&code=c", JoinLinkError::notAJoinLink},
             Case{"quaverly:join?host=h&port=1&code=c", JoinLinkError::notAJoinLink},
             Case{"quaverly://join/room?host=h&port=1&code=c", JoinLinkError::notAJoinLink},
             Case{"quaverly://user@join?host=h&port=1&code=c", JoinLinkError::notAJoinLink},
             Case{"quaverly://join:80?host=h&port=1&code=c", JoinLinkError::notAJoinLink},
             Case{"quaverly://join?host=h&port=1&code=c#top", JoinLinkError::notAJoinLink},
             Case{"quaverly://join", JoinLinkError::notAJoinLink},
             Case{"quaverly://join?port=1&code=c", JoinLinkError::invalidHost},
             Case{"quaverly://join?host=&port=1&code=c", JoinLinkError::invalidHost},
             Case{"quaverly://join?host=a/b&port=1&code=c", JoinLinkError::invalidHost},
             Case{"quaverly://join?host=a%0Ab&port=1&code=c", JoinLinkError::invalidHost},
             Case{"quaverly://join?host=My%20Mac.local&port=1&code=c", JoinLinkError::invalidHost},
             Case{"quaverly://join?host=h&code=c", JoinLinkError::invalidPort},
             Case{"quaverly://join?host=h&port=0&code=c", JoinLinkError::invalidPort},
             Case{"quaverly://join?host=h&port=65536&code=c", JoinLinkError::invalidPort},
             Case{"quaverly://join?host=h&port=-1&code=c", JoinLinkError::invalidPort},
             Case{"quaverly://join?host=h&port=+80&code=c", JoinLinkError::invalidPort},
             Case{"quaverly://join?host=h&port=8a&code=c", JoinLinkError::invalidPort},
             Case{"quaverly://join?host=h&port=1", JoinLinkError::missingCode},
             Case{"quaverly://join?host=h&port=1&code=", JoinLinkError::missingCode},
             Case{"quaverly://join?host=h&port=1&code=c&code=d", JoinLinkError::repeatedField},
             Case{"quaverly://join?host=h&host=i&port=1&code=c", JoinLinkError::repeatedField},
         }) {
        SCOPED_TRACE(c.link);
        auto link = JoinLink::parse(c.link);
        ASSERT_FALSE(link.hasValue());
        EXPECT_EQ(link.error(), c.error);
        // Pins that the reason has some text to show, not its wording, so the text can be changed
        // without touching this test.
        EXPECT_FALSE(joinLinkErrorText(link.error()).empty());
    }
}

}  // namespace
}  // namespace quaverly
