#include "call/session/PeerText.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

TEST(PeerText, GuestNamesAreCutToFortyCharacters) {
    struct Case {
        std::string given, expected;
    };
    const std::string fifty(50, 'a');
    // "й" written as и + combining breve is one character of two code points.
    std::string composed;
    for (int i = 0; i < 45; ++i) composed += "и\u0306";
    std::string composed40;
    for (int i = 0; i < 40; ++i) composed40 += "и\u0306";
    const std::vector<Case> cases{
        {"", "Гость"},
        {"Anna", "Anna"},
        {fifty, std::string(40, 'a')},
        {composed, composed40},
        {std::string(40, 'b'), std::string(40, 'b')},
    };
    for (const Case& c : cases) EXPECT_EQ(PeerText::guestName(c.given), c.expected) << c.given;
}

TEST(PeerText, LogTextEscapesControlCharacters) {
    EXPECT_EQ(PeerText::forLog("Anna"), "Anna");
    EXPECT_EQ(PeerText::forLog("Юлия"), "Юлия");
    EXPECT_EQ(PeerText::forLog("a\nb\rc\td"), "a\\nb\\rc\\td");
    EXPECT_EQ(PeerText::forLog("\x1b[31mred"), "\\u{1B}[31mred");
    EXPECT_EQ(PeerText::forLog("back\\slash"), "back\\\\slash");
    EXPECT_EQ(PeerText::forLog("\u0085next\u2028"), "\\u{85}next\\u{2028}");
    EXPECT_EQ(PeerText::forLog(std::string("nul\0x", 5)), "nul\\u{0}x");
}

TEST(PeerText, RosterOrderComparesScalarsAfterComposition) {
    EXPECT_TRUE(PeerText::lessByScalars("Boris", "anna"));
    EXPECT_FALSE(PeerText::lessByScalars("anna", "Boris"));
    EXPECT_TRUE(PeerText::lessByScalars("anna", "E\u0301mile"));  // É is U+00C9 once composed
    EXPECT_TRUE(PeerText::lessByScalars("Юлия", "\U0001D49Clice"));
    EXPECT_TRUE(PeerText::lessByScalars("\uFFFD", "\U0001D49C"));  // not UTF-16 order
    EXPECT_FALSE(PeerText::lessByScalars("É", "E\u0301"));
    EXPECT_FALSE(PeerText::lessByScalars("E\u0301", "É"));
}

}  // namespace
}  // namespace qev
