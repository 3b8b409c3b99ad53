#include "call/session/PeerText.h"

#include <QString>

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

TEST(PeerText, NamesAreBoundedInBytesAndMarksToo) {
    // A letter with a hundred thousand combining marks is one character of 200 kB.
    std::string zalgo;
    for (int i = 0; i < 40; ++i) {
        zalgo += "a";
        for (int m = 0; m < 100'000; ++m) zalgo += "\u0301";
    }
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += "a\u0301\u0301\u0301\u0301";
    EXPECT_EQ(PeerText::guestName(zalgo), expected);

    // Vietnamese letters with two marks keep them all.
    std::string vietnamese;
    for (int i = 0; i < 10; ++i) vietnamese += "e\u0302\u0301";
    EXPECT_EQ(PeerText::guestName(vietnamese), vietnamese);

    // 40 characters of four-byte code points each carrying marks: cut at the byte bound,
    // between characters.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\U0001D49C\u0301\u0301\u0301\u0301";  // 12 bytes each
    const std::string cut = PeerText::guestName(wide);
    EXPECT_LE(cut.size(), PeerText::kMaxNameBytes);
    EXPECT_EQ(cut.size() % 12, 0u);
    EXPECT_EQ(cut, wide.substr(0, cut.size()));
    EXPECT_GT(cut.size(), PeerText::kMaxNameBytes - 12);

    // A character of endless joiners is cut to its first code points.
    std::string joined = "\U0001F469";
    for (int i = 0; i < 1000; ++i) joined += "\u200D\U0001F469";
    EXPECT_LE(QString::fromStdString(PeerText::guestName(joined)).toStdU32String().size(),
              PeerText::kMaxScalarsPerCharacter);

    EXPECT_EQ(PeerText::boundedName(""), "");
    EXPECT_EQ(PeerText::boundedName("Zed"), "Zed");
}

TEST(PeerText, LogTextIsCutToTwoHundredBytes) {
    EXPECT_EQ(PeerText::forLog(std::string(200, 'x')), std::string(200, 'x'));
    EXPECT_EQ(PeerText::forLog(std::string(8'000'000, 'x')), std::string(200, 'x') + "\u2026");
    // Whole characters and whole escapes only.
    std::string cyrillic;
    for (int i = 0; i < 150; ++i) cyrillic += "ж";
    EXPECT_EQ(PeerText::forLog(cyrillic), cyrillic.substr(0, 200) + "\u2026");
    EXPECT_EQ(PeerText::forLog(std::string(199, 'x') + "\n"), std::string(199, 'x') + "\u2026");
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
