/*
 * Feeds boundedText a table of inputs and limits and checks that the result keeps characters whole
 * as a reader sees them, drops the controls in the table and stops at a character count or at a
 * byte bound, whichever comes first. Every row goes through both the UTF-8 string form and the
 * QString form, which have to agree. A separate test pins the numeric limits that the longest rows
 * depend on.
 */
#include "session/BoundedText.h"

#include <string>

#include <gtest/gtest.h>

namespace quaverly {
namespace {

struct BoundedCase {
    const char* label;
    // A std::string with its own length, because one row carries a NUL in the middle that a plain
    // C string would end at.
    std::string input;
    std::size_t limit;
    std::string expected;
};

std::string repeated(const std::string& unit, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += unit;
    return s;
}

// Emoji and combining sequences used below, spelled as UTF-8 bytes.
const std::string eAcute = "e\xCC\x81";                                  // e + U+0301
const std::string zalgo = "a\xCC\x81\xCC\x82\xCC\x83\xCC\x84";           // a + four combining marks
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
const std::string flagFr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";           // regional indicators F R
const std::string flagDe = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";           // regional indicators D E
const std::string thumbsDark = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";       // thumbs up + skin tone 6
const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";       // conjoining jamo L V T
const std::string keycap = "1\xEF\xB8\x8F\xE2\x83\xA3";                  // 1 + VS16 + combining keycap
const std::string microphone = "\xF0\x9F\x8E\xA4";                       // U+1F3A4, four bytes
// One letter with 3000 two-byte marks is a single character of 6001 bytes, so it can never fit the
// byte bound, whatever the character limit.
const std::string giant = "e" + [] { std::string marks; for (int i = 0; i < 3000; ++i) marks += "\xCC\x81"; return marks; }();

class BoundedTextTable : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedTextTable, KeepsWholeCharactersWithoutControls) {
    const BoundedCase& c = GetParam();
    EXPECT_EQ(boundedText(c.input, c.limit), c.expected) << c.label;
    // The QString form agrees with the UTF-8 form.
    EXPECT_EQ(boundedText(QString::fromStdString(c.input), c.limit).toStdString(), c.expected) << c.label;
}

// The byte bound decides the row of 200 families: 56 of them take 1008 bytes and a 57th would make
// 1026, over 1024. The microphone row stays under it, 160 times 4 being 640 bytes, so there the
// character limit decides. Some literals are split in two so that a hex escape does not swallow
// the letter after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedTextTable,
    ::testing::Values(
        BoundedCase{"tab between letters", "a\tb", 10, "ab"},
        BoundedCase{"long text is cut", repeated("x", 200), 160, repeated("x", 160)},
        BoundedCase{"short text is kept", "Hello", 160, "Hello"},
        BoundedCase{"empty", "", 5, ""},
        BoundedCase{"limit zero", "abc", 0, ""},
        BoundedCase{"CR LF dropped whole", "one\r\ntwo", 10, "onetwo"},
        BoundedCase{"lone CR and LF", "a\rb\nc", 10, "abc"},
        BoundedCase{"DEL and NUL", std::string("a\x7f" "b\0c", 5), 10, "abc"},
        BoundedCase{"escape sequence keeps its printable tail", "\x1b[31mred", 10, "[31mred"},
        BoundedCase{"C1 controls and no-break space kept", "a\xC2\x85\xC2\xA0z", 10, "a\xC2\x85\xC2\xA0z"},
        BoundedCase{"combining mark counts once", repeated(eAcute, 3), 2, repeated(eAcute, 2)},
        BoundedCase{"stacked combining marks", zalgo + "b", 1, zalgo},
        BoundedCase{"ZWJ family is one character", family + family + "x", 2, family + family},
        BoundedCase{"flags pair up", flagFr + flagDe + flagFr, 2, flagFr + flagDe},
        BoundedCase{"skin tone modifier joins", thumbsDark + "a", 1, thumbsDark},
        BoundedCase{"keycap sequence", keycap + keycap, 1, keycap},
        BoundedCase{"hangul jamo", hangul + "z", 1, hangul},
        BoundedCase{"controls do not use up the limit", "\t\t\tab\n\ncd", 3, "abc"},
        BoundedCase{"invalid UTF-8 becomes replacement", "a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
        BoundedCase{"four-byte emoji up to the limit stay whole", repeated(microphone, 200), 160, repeated(microphone, 160)},
        // At most 1024 bytes, and a family is 18.
        BoundedCase{"long characters cut at the byte bound", repeated(family, 200), 160, repeated(family, 56)},
        BoundedCase{"a character over the byte bound ends the text", "ab" + giant + "cd", 160, "ab"},
        BoundedCase{"a huge first character leaves nothing", giant, 160, ""}),
    [](const ::testing::TestParamInfo<BoundedCase>& info) { return std::to_string(info.index); });

// Written as plain numbers, so a changed constant fails here by name.
TEST(BoundedText, LimitsInUse) {
    EXPECT_EQ(boundedTitleLength, 160u);
    EXPECT_EQ(boundedReasonLength, 240u);
    EXPECT_EQ(boundedNameLength, 32u);
    EXPECT_EQ(boundedTextBytes, 1024u);
}

}  // namespace
}  // namespace quaverly
