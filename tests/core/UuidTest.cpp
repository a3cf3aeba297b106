#include <gtest/gtest.h>

#include <set>

#include "core/Uuid.h"

using quaverly::Uuid;

TEST(Uuid, RandomTextIsUpperCaseVersionFourAndRoundTrips) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid u = Uuid::random();
        const std::string text = u.text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
        EXPECT_EQ(Uuid::fromText(text), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, FromTextRefusesWhatIsNotAUuid) {
    EXPECT_TRUE(Uuid::fromText("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    for (const char* text : {"", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4",
                             "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G", "0A1B2C3D+4E5F-4A6B-8C7D-9E0F1A2B3C4D"})
        EXPECT_FALSE(Uuid::fromText(text)) << text;
}
