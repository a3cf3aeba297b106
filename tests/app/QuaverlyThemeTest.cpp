// The theme's colours in both schemes, the portal's preference values, and the symbol table.
#include <gtest/gtest.h>


#include "app/QuaverlyTheme.h"
#include "app/SymbolGlyphs.h"

namespace quaverly {
namespace {

TEST(QuaverlyTheme, EveryColourInBothSchemesAndSwitchingWithoutARestart) {
    QuaverlyTheme theme(false);
    struct Case {
        QColor (QuaverlyTheme::*colour)() const;
        const char* name;
        QRgb dark, light;
    };
    const Case cases[] = {
        {&QuaverlyTheme::brand, "brand", 0xEFFF10, 0xEFFF10},       {&QuaverlyTheme::onBrand, "onBrand", 0x23123F, 0x23123F},
        {&QuaverlyTheme::accent, "accent", 0xEFFF10, 0x506200},     {&QuaverlyTheme::violet, "violet", 0xB49AFF, 0x6333D5},
        {&QuaverlyTheme::canvas, "canvas", 0x141218, 0xF3F3F8},     {&QuaverlyTheme::surface, "surface", 0x211E29, 0xFDFDFF},
        {&QuaverlyTheme::control, "control", 0x302B3C, 0xECEBF4},   {&QuaverlyTheme::outline, "outline", 0x3C354B, 0xDDDCE7},
        {&QuaverlyTheme::ink, "ink", 0xF1EDF8, 0x262134},           {&QuaverlyTheme::secondary, "secondary", 0xB8AFC8, 0x696276},
    };
    int notified = 0;
    QObject::connect(&theme, &QuaverlyTheme::changed, [&] { ++notified; });
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        for (const auto& c : cases) {
            const QColor colour = (theme.*c.colour)();
            EXPECT_EQ(colour.rgb() & 0xFFFFFF, dark ? c.dark : c.light) << c.name << (dark ? " dark" : " light");
            EXPECT_EQ(colour.alpha(), 255) << c.name;
        }
    }
    EXPECT_EQ(notified, 1) << "one change, one notification";
    theme.setDark(true);
    EXPECT_EQ(notified, 1) << "no change, no notification";
}

TEST(QuaverlyTheme, PortalPreferenceValues) {
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(1), std::optional<bool>(true));
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(2), std::optional<bool>(false));
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(0), std::nullopt);
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(7), std::nullopt);
}

TEST(SymbolGlyphs, EverySymbolTheWindowUsesHasAGlyph) {
    for (const char* name : {"mic", "mic.fill", "mic.slash", "mic.slash.fill", "person.2.fill", "speaker.wave.2",
                             "music.note", "xmark.circle", "iphone.and.arrow.forward"})
        EXPECT_TRUE(SymbolGlyphs::glyph(name)) << name;
    EXPECT_NE(SymbolGlyphs::glyph("mic"), SymbolGlyphs::glyph("mic.fill")) << "outline and filled differ";
    EXPECT_FALSE(SymbolGlyphs::glyph("no.such.symbol"));
}

}  // namespace
}  // namespace quaverly
