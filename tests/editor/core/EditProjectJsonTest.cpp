// The project file: exact keys and defaults, round trips through a real folder, tolerant
// loading of partial and old files, strict rejection of broken ones, and safe saving.
#include "editor/core/EditProject.h"
#include "editor/core/ProjectFile.h"
#include "settings/Profile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

using namespace qev;
using qev::test::TempDir;

namespace {

// Fixed UUID texts for hand-written JSON; wordA is in the upper-case hyphenated form the saved
// file uses.
const char* const wordA = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const char* const wordB = "11111111-2222-3333-4444-555555555555";

// Binary mode writes the bytes exactly as given, zero bytes included, so a test can later compare
// the file with the text byte for byte.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Builds a UTC time from calendar fields. sys_days counts days from the Unix epoch in UTC, so no
// local time zone enters.
Date dateOf(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    // The cast brings the sum to system_clock's tick, keeping the milliseconds.
    return time_point_cast<system_clock::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                                   seconds{s} + milliseconds{ms});
}

// A project with every field away from its default.
EditProject unusualProject() {
    EditProject p;
    p.version = 1;
    p.sourceFile = "camera.mov";
    p.duration = 7260.125;
    // Cyrillic text, punctuation and guillemets test text encoding. The third word ends before it
    // starts and the last is empty with no length, so the round trip shows words are kept as
    // given, neither checked nor reordered.
    p.words = {Word("Привет,", 0.25, 0.75, 0.91), Word("мир!", 0.8, 1.3, 0.5), Word("«ёлка»", 2.0, 1.5, 0.0),
               Word("", 3, 3, 1)};
    // The cuts are out of start order and overlap, 3 to 9 over 5 to 6. Equality later shows the
    // list order survives saving.
    p.cuts = {Cut(5, 6, Cut::Reason::filler), Cut(1, 2, Cut::Reason::manual), Cut(3, 9, Cut::Reason::pause)};
    p.transcribedAt = dateOf(2025, 1, 31, 14, 5, 9);
    p.language = "en-US";
    p.engine = EditProject::Engine::apple;
    // 0.1 + 0.2 is not exactly 0.3 as a double, so the round trip needs every digit written.
    p.pauseThreshold = 0.1 + 0.2;
    p.fillers = {"ну", "как бы"};
    p.captionsEnabled = true;
    p.captions = *CaptionStyle::preset("highlight");
    p.captions.textColor = {0.1, 0.2, 0.3};
    p.emphasized = {p.words[0].id};
    p.captionBreaks = {p.words[1].id, p.words[2].id};
    p.captionJoins = {p.words[0].id};
    p.captionLineBreaks = {QUuid::createUuid()};  // names no word: stored as it is
    TitleClip title("Глава 1", 10, 14);
    title.behindPerson = false;
    title.position = {0.25, 0.75};
    title.animation = CaptionStyle::Animation::zoom;
    p.titles = {title, TitleClip("Итоги", 100, 101)};
    p.exportAspect = ExportAspect::vertical;
    p.autoReframe = false;
    return p;
}

// One word object with all five members, the least a word needs in order to load.
std::string minimalWord(const char* id = wordA) {
    return std::string(R"({"id": ")") + id + R"(", "text": "да", "start": 1, "end": 1.5, "confidence": 0.9})";
}

}  // namespace

// The mark sets' inline order is QUuid's own, over every variant, null and equal fields.
TEST(WordIDOrder, OrdersAsQUuidDoes) {
    // Starts with the null UUID, then 40 random ones.
    std::vector<QUuid> ids{QUuid()};
    for (int k = 0; k < 40; ++k) ids.push_back(QUuid::createUuid());
    // Nine variant bytes spread over the whole byte range and three data1 values, each pair giving
    // two ids that differ only in their last two bytes: 54 crafted ids.
    for (uchar variant : {uchar(0x00), uchar(0x40), uchar(0x7F), uchar(0x80), uchar(0xBF), uchar(0xC0), uchar(0xDF),
                          uchar(0xE0), uchar(0xFF)}) {
        for (uint data1 : {0u, 1u, 0xFFFFFFFFu}) {
            ids.emplace_back(data1, ushort(2), ushort(3), variant, uchar(0), uchar(0), uchar(0), uchar(0), uchar(0),
                             uchar(0), uchar(9));
            ids.emplace_back(data1, ushort(2), ushort(3), variant, uchar(0), uchar(0), uchar(0), uchar(0), uchar(0),
                             uchar(1), uchar(0));
        }
    }
    // Differs from the null UUID only in the last byte.
    ids.emplace_back(0u, ushort(0), ushort(0), uchar(0), uchar(0), uchar(0), uchar(0), uchar(0), uchar(0), uchar(0),
                     uchar(1));
    const WordIDOrder order;
    int differing = 0;
    // 1 + 40 + 54 + 1 = 96 ids give 9216 ordered pairs, including each id against itself. Every
    // pair where order disagrees with QUuid's operator< is counted.
    for (const QUuid& a : ids)
        for (const QUuid& b : ids) differing += order(a, b) != (a < b);
    EXPECT_EQ(differing, 0);
}

// A new word's identifier is a random UUID as QUuid::createUuid() makes: version 4, the DCE
// variant, never twice.
TEST(WordID, IsARandomUuidNeverRepeated) {
    std::set<QUuid> seen;
    // ASSERT stops at the first bad id instead of reporting up to 100000 failures.
    for (int k = 0; k < 100000; ++k) {
        const QUuid id = Word("a", 0, 1, 1).id;
        ASSERT_EQ(id.version(), QUuid::Random);
        ASSERT_EQ(id.variant(), QUuid::DCE);
        ASSERT_TRUE(seen.insert(id).second);
    }
}

// Covers a new project's values and the raw names written for the engine and the cut reasons.
TEST(EditProjectJson, NewProjectHasTheDocumentedValues) {
    EditProject p;
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.sourceFile, "program.mov");
    EXPECT_EQ(p.duration, 0);
    EXPECT_TRUE(p.words.empty());
    EXPECT_TRUE(p.cuts.empty());
    EXPECT_FALSE(p.transcribedAt);
    EXPECT_EQ(p.language, "ru-RU");
    EXPECT_EQ(p.engine, EditProject::Engine::whisper);
    EXPECT_EQ(p.pauseThreshold, 0.8);
    EXPECT_EQ(p.fillers, (std::vector<std::string>{"э", "ээ", "эм", "ммм", "ну", "короче", "как бы", "типа", "в общем",
                                                   "это самое", "значит", "вот", "так сказать"}));
    EXPECT_FALSE(p.captionsEnabled);
    EXPECT_EQ(p.captions, CaptionStyle{});
    EXPECT_EQ(p.captions.presetID, "classic");
    EXPECT_TRUE(p.emphasized.empty() && p.captionBreaks.empty() && p.captionJoins.empty() &&
                p.captionLineBreaks.empty());
    EXPECT_TRUE(p.titles.empty());
    EXPECT_EQ(p.exportAspect, ExportAspect::source);
    EXPECT_TRUE(p.autoReframe);
    EXPECT_EQ(rawValue(EditProject::Engine::apple), "apple");
    EXPECT_EQ(rawValue(EditProject::Engine::whisper), "whisper");
    EXPECT_EQ(rawValue(Cut::Reason::manual), "manual");
    EXPECT_EQ(rawValue(Cut::Reason::pause), "pause");
    EXPECT_EQ(rawValue(Cut::Reason::filler), "filler");
}

// Saves the unusual project and reads the raw file, checking member order at every level, the
// written form of enums, times and colours, and the id text.
TEST(EditProjectJson, SavedFileHasSortedMembersAtEveryDepthAndCanonicalIDs) {
    TempDir dir;
    EditProject p = unusualProject();
    ASSERT_TRUE(p.save(dir.path()));
    std::string text = test::readFile(dir / "project.json");
    Json json = Json::parse(text);

    // Top level in ascending order of names, one member per line.
    const std::vector<std::string> top{"autoReframe",   "captionBreaks",   "captionJoins", "captionLineBreaks",
                                       "captions",      "captionsEnabled", "cuts",         "duration",
                                       "emphasized",    "engine",          "exportAspect", "fillers",
                                       "language",      "pauseThreshold",  "sourceFile",   "titles",
                                       "transcribedAt", "version",         "words"};
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, top);
    std::size_t last = 0;
    for (const auto& key : top) {
        // Each top-level member begins a line indented by two spaces, and rising positions in the
        // raw text show the order written in the file.
        auto at = text.find("\n  \"" + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // Nested objects are sorted too.
    auto firstWord = text.find("\"words\"");
    std::size_t previous = firstWord;
    for (const char* key : {"\"confidence\"", "\"end\"", "\"id\"", "\"start\"", "\"text\""}) {
        auto at = text.find(key, firstWord);
        EXPECT_GT(at, previous) << key;
        previous = at;
    }
    // Each key's first match after "cuts" falls in the first cut object, since that object holds
    // all four keys.
    auto firstCut = text.find("\"cuts\"");
    previous = firstCut;
    for (const char* key : {"\"end\"", "\"id\"", "\"reason\"", "\"start\""}) {
        auto at = text.find(key, firstCut);
        EXPECT_GT(at, previous) << key;
        previous = at;
    }

    // Whole seconds in UTC, written with a trailing Z.
    EXPECT_EQ(json["transcribedAt"], "2025-01-31T14:05:09Z");
    EXPECT_EQ(json["engine"], "apple");
    EXPECT_EQ(json["exportAspect"], "vertical");
    // Cuts stay in the order given, not sorted by start, so the first is the filler cut.
    EXPECT_EQ(json["cuts"][0]["reason"], "filler");
    EXPECT_EQ(json["captions"]["grouping"], "three");
    EXPECT_EQ(json["titles"][0]["animation"], "zoom");
    EXPECT_EQ(json["titles"][0]["position"], Json::parse(R"({"x": 0.25, "y": 0.75})"));
    EXPECT_EQ(json["captions"]["textColor"], Json::parse(R"({"r": 0.1, "g": 0.2, "b": 0.3})"));
    EXPECT_EQ(json["words"][0]["text"], "Привет,");
    EXPECT_EQ(json["captionBreaks"].size(), 2u);
    std::string id = json["words"][0]["id"];
    // 36 characters: 32 hex digits and four hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, uuidText(p.words[0].id));
    for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || std::isupper(c)) << id;

    // Without a time there is no member at all.
    EditProject fresh;
    ASSERT_TRUE(fresh.save(dir.path()));
    EXPECT_FALSE(Json::parse(test::readFile(dir / "project.json")).contains("transcribedAt"));
    // 18 members: the 19 listed above without transcribedAt.
    EXPECT_EQ(Json(fresh).size(), 18u);
}

TEST(EditProjectJson, RoundTripsThroughAFolder) {
    struct Case {
        const char* name;
        EditProject project;
    };
    EditProject withFraction = unusualProject();
    withFraction.transcribedAt = dateOf(2026, 12, 12, 23, 59, 59, 999);
    EditProject beforeEpoch;
    // Half a second before a whole second, earlier than the epoch, where rounding toward zero and
    // flooring give different seconds.
    beforeEpoch.transcribedAt = dateOf(1969, 12, 31, 23, 59, 58, 500);
    const Case cases[] = {
        {"new", EditProject{}},
        {"every field unusual", unusualProject()},
        {"time with a fraction", withFraction},
        {"time before 1970", beforeEpoch},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(c.project.save(dir.path())) << c.name;
        auto loaded = EditProject::load(dir.path());
        ASSERT_TRUE(loaded) << c.name;
        EditProject expected = c.project;
        // Only whole seconds are stored.
        if (expected.transcribedAt) {
            // floor moves toward earlier times. .999 drops to the same second, and 58.5 s before
            // the epoch becomes 58, not 59.
            expected.transcribedAt = std::chrono::floor<std::chrono::seconds>(*expected.transcribedAt);
        }
        // Equality covers every member.
        EXPECT_EQ(*loaded, expected) << c.name;
        // Saving what was loaded writes the same text again.
        EXPECT_EQ(loaded->encodedText(), expected.encodedText()) << c.name;
    }
    // The writer floors too: 58.5 s comes out as :58.
    EXPECT_EQ(edit_json::isoText(dateOf(1969, 12, 31, 23, 59, 58, 500)), "1969-12-31T23:59:58Z");
}

// Each case writes its text as project.json, or writes nothing, then loads the folder and checks
// whether a project comes back.
TEST(EditProjectJson, LoadingPartialOldAndBrokenFiles) {
    using namespace std::string_literals;
    using Check = std::function<void(const EditProject&)>;
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no project.json at all
        bool loads;
        // Runs only when the load gave a project.
        Check check = nullptr;
    };
    const std::string oneWord = minimalWord();
    // Missing members take defaults, but a member that is present must be valid. Wrong types,
    // unknown names, nulls and incomplete nested objects refuse the whole file.
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"empty file", "", false},
        {"invalid JSON", "{\"words\": [", false},
        {"top level array", "[]", false},
        {"top level string", "\"project\"", false},
        {"top level null", "null", false},
        {"empty object is a new project", "{}", true, [](const EditProject& p) { EXPECT_EQ(p, EditProject{}); }},
        {"only words", "{\"words\": [" + oneWord + "]}", true,
         [](const EditProject& p) {
             ASSERT_EQ(p.words.size(), 1u);
             EXPECT_EQ(p.words[0].text, "да");
             // The id in the file reads into the same UUID that parseUUID gives for that text.
             EXPECT_EQ(p.words[0].id, *parseUUID(wordA));
             EXPECT_EQ(p.words[0].start, 1);
             EXPECT_EQ(p.words[0].end, 1.5);
             EXPECT_EQ(p.words[0].confidence, 0.9);
             // Clearing the words and comparing with a new project shows that every other member
             // kept its default.
             EditProject rest = p;
             rest.words.clear();
             EXPECT_EQ(rest, EditProject{});
         }},
        {"an empty fillers list stays empty", R"({"fillers": []})", true,
         [](const EditProject& p) { EXPECT_TRUE(p.fillers.empty()); }},
        {"transcribedAt null is no time", R"({"transcribedAt": null})", true,
         [](const EditProject& p) { EXPECT_FALSE(p.transcribedAt); }},
        {"transcribedAt in whole seconds", R"({"transcribedAt": "2025-01-31T14:05:09Z"})", true,
         [](const EditProject& p) { EXPECT_EQ(p.transcribedAt, dateOf(2025, 1, 31, 14, 5, 9)); }},
        {"transcribedAt with a fraction", R"({"transcribedAt": "2025-01-31T14:05:09.250Z"})", false},
        {"transcribedAt with an offset", R"({"transcribedAt": "2025-01-31T14:05:09+03:00"})", false},
        {"transcribedAt not a date", R"({"transcribedAt": "2025-02-30T14:05:09Z"})", false},
        {"transcribedAt a number", R"({"transcribedAt": 1738332309})", false},
        // A point in time holds 64-bit nanoseconds: about 1678 to 2261.
        {"transcribedAt in 1678", R"({"transcribedAt": "1678-01-01T00:00:00Z"})", true,
         [](const EditProject& p) { EXPECT_EQ(edit_json::isoText(*p.transcribedAt), "1678-01-01T00:00:00Z"); }},
        {"transcribedAt in 2261", R"({"transcribedAt": "2261-12-31T23:59:59Z"})", true,
         [](const EditProject& p) { EXPECT_EQ(edit_json::isoText(*p.transcribedAt), "2261-12-31T23:59:59Z"); }},
        {"transcribedAt in 1677", R"({"transcribedAt": "1677-01-01T00:00:00Z"})", false},
        {"transcribedAt in 2263", R"({"transcribedAt": "2263-01-01T00:00:00Z"})", false},
        {"transcribedAt in the year 0", R"({"transcribedAt": "0000-01-01T00:00:00Z"})", false},
        {"transcribedAt in 9999", R"({"transcribedAt": "9999-12-31T23:59:59Z"})", false},
        {"unknown members and another version", R"({"version": 7, "futureField": {"a": [1, 2]}, "x": null})", true,
         [](const EditProject& p) {
             // An unknown version is kept as read, and unknown members are skipped.
             EXPECT_EQ(p.version, 7);
             EditProject rest = p;
             // Version is reset to 1 so the rest can be compared with a new project.
             rest.version = 1;
             EXPECT_EQ(rest, EditProject{});
         }},
        {"version written as 2.0", R"({"version": 2.0})", true, [](const EditProject& p) { EXPECT_EQ(p.version, 2); }},
        {"version with a fraction", R"({"version": 1.5})", false},
        {"the largest version", R"({"version": 9223372036854775807})", true,
         [](const EditProject& p) { EXPECT_EQ(p.version, INT64_MAX); }},
        {"a version past 63 bits does not wrap", R"({"version": 18446744073709551615})", false},
        {"a version just past 63 bits", R"({"version": 9223372036854775808})", false},
        {"a version past 64 bits", R"({"version": 100000000000000000000})", false},
        // The JSON reader takes a zero byte for the end of its input.
        {"a zero byte after the object", "{\"version\": 3}\0{\"words\": 5}"s, false},
        {"a zero byte and nothing more", "{}\0"s, false},
        {"a zero byte inside a string", "{\"language\": \"ru\0RU\"}"s, false},
        {"old file with few members",
         "{\"version\": 0, \"sourceFile\": \"screen.mov\", \"duration\": 12.5, \"words\": [" + oneWord +
             "], \"cuts\": [{\"id\": \"" + wordB + "\", \"start\": 1, \"end\": 2, \"reason\": \"pause\"}]}",
         true,
         [](const EditProject& p) {
             // A file with only five members: every missing one takes its new-project default.
             EXPECT_EQ(p.version, 0);
             EXPECT_EQ(p.sourceFile, "screen.mov");
             EXPECT_EQ(p.duration, 12.5);
             ASSERT_EQ(p.cuts.size(), 1u);
             // The cut keeps the id written in the file.
             EXPECT_EQ(p.cuts[0], Cut(1, 2, Cut::Reason::pause, *parseUUID(wordB)));
             EXPECT_EQ(p.captions, CaptionStyle{});
             // Fillers left out take the default list, while an empty list given in the file stays
             // empty.
             EXPECT_EQ(p.fillers, EditProject::defaultFillers());
             EXPECT_TRUE(p.autoReframe);
         }},
        {"lower-case UUIDs read", "{\"emphasized\": [\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"]}", true,
         [](const EditProject& p) { EXPECT_EQ(p.emphasized, WordIDSet{*parseUUID(wordA)}); }},
        {"repeated identifiers collapse",
         "{\"captionJoins\": [\"" + std::string(wordA) + "\", \"" + wordB + "\", \"" + wordA + "\"]}", true,
         [](const EditProject& p) { EXPECT_EQ(p.captionJoins.size(), 2u); }},
        {"a word without confidence",
         "{\"words\": [{\"id\": \"" + std::string(wordA) + "\", \"text\": \"да\", \"start\": 1, \"end\": 2}]}", false},
        {"a word with a bad UUID",
         R"({"words": [{"id": "nope", "text": "да", "start": 1, "end": 2, "confidence": 1}]})", false},
        {"a word whose text is a number",
         "{\"words\": [{\"id\": \"" + std::string(wordA) +
             "\", \"text\": 5, \"start\": 1, \"end\": 2, \"confidence\": 1}]}",
         false},
        {"a cut with an unknown reason",
         "{\"cuts\": [{\"id\": \"" + std::string(wordB) + "\", \"start\": 1, \"end\": 2, \"reason\": \"silence\"}]}",
         false},
        {"a cut without a reason", "{\"cuts\": [{\"id\": \"" + std::string(wordB) + "\", \"start\": 1, \"end\": 2}]}",
         false},
        {"an unknown engine", R"({"engine": "google"})", false},
        {"an unknown export aspect", R"({"exportAspect": "portrait"})", false},
        {"a string duration", R"({"duration": "5"})", false},
        {"a Bool duration", R"({"duration": true})", false},
        {"null in a required member", R"({"language": null})", false},
        {"words not an array", R"({"words": {}})", false},
        {"a set holding a number", R"({"captionBreaks": [1]})", false},
        {"fillers holding a number", R"({"fillers": ["ну", 2]})", false},
        {"a caption style without keywordUppercase",
         [] {
             // Builds a complete default style as JSON, then removes one member.
             Json style = CaptionStyle{};
             style.erase("keywordUppercase");
             return Json{{"captions", style}}.dump();
         }(),
         false},
        {"a caption style with an unknown grouping",
         [] {
             Json style = CaptionStyle{};
             style["grouping"] = "sentence";
             return Json{{"captions", style}}.dump();
         }(),
         false},
        {"a partial caption style is not completed", R"({"captions": {"presetID": "classic"}})", false},
        {"a caption style colour without b",
         [] {
             Json style = CaptionStyle{};
             style["boxColor"].erase("b");
             return Json{{"captions", style}}.dump();
         }(),
         false},
        {"a complete caption style replaces the default",
         [] {
             // A complete style is taken as it stands, in place of the default.
             return Json{{"captions", *CaptionStyle::preset("minimal")}}.dump();
         }(),
         true, [](const EditProject& p) { EXPECT_EQ(p.captions, *CaptionStyle::preset("minimal")); }},
        {"a title without behindPerson",
         [] {
             // A title made with the constructor, written to JSON, then with one member removed.
             Json title = TitleClip("x", 1, 2);
             title.erase("behindPerson");
             return Json{{"titles", Json::array({title})}}.dump();
         }(),
         false},
        {"a title whose position lacks y",
         [] {
             Json title = TitleClip("x", 1, 2);
             title["position"].erase("y");
             return Json{{"titles", Json::array({title})}}.dump();
         }(),
         false},
    };
    // Each case gets its own temporary folder.
    for (const auto& c : cases) {
        TempDir dir;
        if (c.file) writeText(dir / "project.json", *c.file);
        auto loaded = EditProject::load(dir.path());
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (loaded && c.check) {
            SCOPED_TRACE(c.name);
            c.check(*loaded);
        }
        // Loading never writes: a file that fails to load stays byte for byte.
        if (c.file) {
            // Compared with the case's text, zero bytes included, since writeText wrote them all.
            EXPECT_EQ(test::readFile(dir / "project.json"), *c.file) << c.name;
        }
    }
}

// Both a folder where the file should be and a folder that does not exist give no project.
TEST(EditProjectJson, LoadingAFolderNamedLikeTheFileGivesNone) {
    TempDir dir;
    std::filesystem::create_directory(dir / "project.json");
    EXPECT_FALSE(EditProject::load(dir.path()));
    EXPECT_FALSE(EditProject::load(dir / "missing"));
}

TEST(EditProjectJson, SavingThatCannotSucceedLeavesEarlierFilesWhole) {
    TempDir dir;
    // No such folder: nothing written, nothing thrown.
    EXPECT_FALSE(EditProject{}.save(dir / "missing"));
    // save creates no folders.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    EditProject good = unusualProject();
    ASSERT_TRUE(good.save(dir.path()));
    // Kept to show that each failing save below leaves the file unchanged.
    const std::string before = test::readFile(dir / "project.json");

    // NaN and infinity have no JSON form; writing them as null would make the file unloadable.
    const std::pair<const char*, std::function<void(EditProject&)>> unencodable[] = {
        {"NaN duration", [](EditProject& p) { p.duration = std::nan(""); }},
        {"infinite word end", [](EditProject& p) { p.words.at(0).end = std::numeric_limits<double>::infinity(); }},
        {"NaN caption size", [](EditProject& p) { p.captions.fontSize = std::nan(""); }},
        {"infinite title position",
         [](EditProject& p) { p.titles.at(0).position.x = -std::numeric_limits<double>::infinity(); }},
    };
    // Each case spoils one number of a good project. Encoding must then give no text, save must
    // fail, and the file from the good save must stay as it was.
    for (const auto& [name, spoil] : unencodable) {
        EditProject bad = good;
        spoil(bad);
        EXPECT_FALSE(bad.encodedText()) << name;
        EXPECT_FALSE(bad.save(dir.path())) << name;
        EXPECT_EQ(test::readFile(dir / "project.json"), before) << name;
    }

    // Text that is not UTF-8 is saved with replacement characters, and the file still loads.
    EditProject odd = good;
    // Split into two literals because in "\xffb" the b would be read as another hex digit of the
    // same escape.
    odd.words.at(0).text = std::string(
        "a\xff"
        "b");
    ASSERT_TRUE(odd.save(dir.path()));
    auto loaded = EditProject::load(dir.path());
    ASSERT_TRUE(loaded);
    // The expected text puts the replacement character's UTF-8 bytes between a and b, split into
    // literals for the same reason.
    EXPECT_EQ(loaded->words.at(0).text,
              "a\xEF\xBF\xBD"
              "b");

    // The atomic write leaves nothing beside the file.
    std::size_t entries = 0;
    // Only project.json remains, so no temporary file is left behind by the saves, failed or not.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(EditProjectJson, EqualityComparesSetsAsSetsAndListsInOrder) {
    EditProject a = unusualProject();
    EditProject b = a;
    EXPECT_EQ(a, b);
    // Cuts are a list, so the same cuts in another order make the projects unequal.
    std::swap(b.cuts[0], b.cuts[1]);
    EXPECT_NE(a, b);
    b = a;
    b.transcribedAt.reset();
    EXPECT_NE(a, b);
    b = a;
    // Numbers compare exactly, so a change of 0.01 in one confidence is enough.
    b.words[0].confidence += 0.01;
    EXPECT_NE(a, b);
    // A set saved in any order reads back equal.
    Json json = a;
    // Reversing the written caption breaks still reads back equal, since they form a set.
    auto& breaks = json["captionBreaks"];
    std::reverse(breaks.begin(), breaks.end());
    EXPECT_EQ(EditProject::decodeText(json.dump()), a);
}

// The file writer and the direct reader of words and cuts must agree with the general JSON coders.
TEST(EditProjectJson, DirectWordAndCutCodingAgreesWithTheGeneralCoders) {
    // The written text is the general encoder's JSON.
    EditProject p = unusualProject();
    // A quote, backslash, tab, newline, a control byte and an emoji check that the writer escapes
    // text exactly as the general encoder does.
    p.words.push_back(Word("кавычки \" и \\ слэш\tтаб\nстрока\x01 и 😀", 1e-7, 123456.789, 1));
    // The text "-0", negative zero, 1e21 and 0.1 + 0.2 check number forms the writer must match.
    p.words.push_back(Word("-0", -0.0, 1e21, 0.1 + 0.2));
    // write gives the text, or nothing when a number cannot be encoded.
    auto text = project_file::write(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text), Json(p));
    // Both readers decode the written text to the same project.
    EXPECT_EQ(project_file::readFast(*text), p);
    EXPECT_EQ(project_file::readGeneral(*text), p);

    // Whatever the direct reader answers is what the general reading gives; where it cannot
    // decide it says so and the general reading answers.
    const std::string id = wordA;
    // Wraps the given members into a project with one word.
    auto wordWith = [&](const std::string& members) { return "{\"words\": [{" + members + "}]}"; };
    const std::string full = "\"id\": \"" + id + "\", \"text\": \"да\", \"start\": 1, \"end\": 2, \"confidence\": 0.5";
    // Covers what a direct reader might get wrong: spacing, unknown and nested members, a repeated
    // member, wrong or missing values, escapes and surrogates, a raw tab, a bad byte, leading
    // zeros, numbers out of range, trailing text and commas, brackets inside strings in skipped
    // values, and broken nesting.
    const std::string texts[] = {
        "{}",
        " { } ",
        "{\"words\": []}",
        "{\"words\": [], \"cuts\": []}",
        wordWith(full),
        wordWith(full + ", \"extra\": true, \"more\": null, \"n\": -1.5e3, \"s\": \"x\""),
        wordWith(full + ", \"nested\": {\"a\": 1}"),
        wordWith(full + ", \"text\": \"нет\""),
        wordWith(full + ", \"text\": 5"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"да\", \"start\": 1, \"end\": 2"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"да\", \"start\": \"1\", \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"" + id + "\", \"text\": null, \"start\": 1, \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"bad\", \"text\": \"да\", \"start\": 1, \"end\": 2, \"confidence\": 1"),
        wordWith("\"i\\u0064\": \"" + id +
                 "\", \"text\": \"\\u0434\\u0430 \\ud83d\\ude00\", \"start\": 1E2, \"end\": 2.50, "
                 "\"confidence\": -0"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"\\ud83d\", \"start\": 1, \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"a\tb\", \"start\": 1, \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"\xff\", \"start\": 1, \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"да\", \"start\": 01, \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"" + id + "\", \"text\": \"да\", \"start\": 1e999, \"end\": 2, \"confidence\": 1"),
        wordWith("\"id\": \"" + id +
                 "\", \"text\": \"да\", \"start\": 12345678901234567890, \"end\": 2, \"confidence\": 1"),
        "{\"words\": [" + std::string("{") + full + "}], \"words\": []}",
        "{\"words\": []} trailing",
        "{\"words\": [],}",
        "{\"words\": [{" + full + "},]}",
        "{\"cuts\": [{\"id\": \"" + id + "\", \"start\": 1, \"end\": 2, \"reason\": \"pause\"}], \"duration\": 10}",
        "{\"cuts\": [{\"id\": \"" + id + "\", \"start\": 1, \"end\": 2, \"reason\": \"Pause\"}]}",
        "{\"cuts\": [{\"id\": \"" + id + "\", \"start\": 1, \"end\": 2}]}",
        "{\"captions\": {\"presetID\": \"x\"}, \"words\": []}",
        "{\"duration\": [1, {\"a\": \"]}\"}], \"language\": \"en\"}",
        "{\"future\": [1, {\"a\": \"]}\"}], \"language\": \"en\"}",
        "{\"future\": [1, 2}, \"language\": \"en\"}",
        "{\"language\": \"en\", \"language\": \"de\"}",
        "{\"transcribedAt\": \"2025-01-31T14:05:09Z\", \"fillers\": []}",
    };
    // Where readFast gives a project, it must equal readGeneral's answer. decodeText must always
    // agree with readGeneral, whether or not readFast decided.
    for (const auto& t : texts) {
        auto general = project_file::readGeneral(t);
        auto fast = project_file::readFast(t);
        if (fast) {
            EXPECT_EQ(fast, general) << t;
        }
        EXPECT_EQ(EditProject::decodeText(t), general) << t;
    }
    // The ordinary cases take the direct way.
    EXPECT_TRUE(project_file::readFast(wordWith(full)));
    EXPECT_TRUE(project_file::readFast(texts[24]));
}

// A number that is not finite deep in a long word list refuses the text as one in the first word.
TEST(EditProjectJson, ANumberNotFiniteDeepInTheWordsRefusesTheText) {
    // Grows the project so the bad number can sit deep inside a long words array.
    EditProject p = unusualProject();
    for (int i = 0; i < 10000; ++i) p.words.emplace_back("слово", i, i + 0.5, 0.9);
    ASSERT_TRUE(project_file::write(p));
    // Index 9000 is the 8997th added word, after the unusual project's four, far from the first.
    p.words[9000].end = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(project_file::write(p));
}
