// The profiles and last settings in the user defaults: the tolerant loader over the defaults,
// damaged stored values, and saves that must not replace a good value with a bad one.
#include "platform/UserDefaults.h"
#include "settings/ProfileStore.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qev;

namespace {

// Each test gets isolated paths and a UserDefaults over their defaults file. The helpers store raw
// text as a data blob under a key and then run the matching loader on it.
class ProfileStoreTest : public ::testing::Test {
protected:
    test::IsolatedPaths paths;
    // paths is declared above defaults, so it is constructed first and its file path is ready when
    // defaults opens it.
    UserDefaults defaults{paths.userDefaults()};

    void storeText(const char* key, const std::string& text) { defaults.setData(key, QByteArray::fromStdString(text)); }
    std::string storedText(const char* key) const {
        auto bytes = defaults.dataValue(key);
        // "<nothing>" lets a test tell an absent key from stored empty text.
        return bytes ? bytes->toStdString() : std::string("<nothing>");
    }
    std::optional<StudioSettings> lastFrom(const std::string& text) {
        storeText(ProfileStore::lastSettingsKey, text);
        return ProfileStore::loadLast(defaults);
    }
    std::vector<Profile> profilesFrom(const std::string& text) {
        storeText(ProfileStore::profilesKey, text);
        return ProfileStore::loadProfiles(defaults);
    }
};

// These are two fixed, well-formed upper-case ids, used to check which stored ids survive a load.
const char* kID1 = "6F1E0A7C-3B2D-4C8E-9A1F-0123456789AB";
const char* kID2 = "0B9C5E52-1D0F-4A57-8E1B-FEDCBA987654";

}  // namespace

TEST_F(ProfileStoreTest, LastSettingsCompletePartialStoredValues) {
    // An absent key gives nullopt, while "{}" below gives the complete defaults.
    EXPECT_EQ(ProfileStore::loadLast(defaults), std::nullopt) << "nothing stored";

    EXPECT_EQ(lastFrom("{}"), StudioSettings{});

    auto pip = lastFrom(R"({"scene":"pip"})");
    StudioSettings expected;
    expected.scene = SceneKind::pip;
    EXPECT_EQ(pip, expected);

    auto avatar = lastFrom(R"({"avatar":{"size":0.4}})");
    ASSERT_TRUE(avatar);
    // Only the size was stored, so the position (0.71, 0.71) and the rounded shape come from the
    // defaults.
    EXPECT_EQ(avatar->avatar, (AvatarStyle{NormPoint{0.71, 0.71}, AvatarStyle::Shape::rounded, 0.4}));

    // Nested objects are completed at every depth.
    auto plate = lastFrom(R"({"lowerThird":{"position":{"x":0.1},"name":"Анна"}})");
    ASSERT_TRUE(plate);
    // x comes from the stored value and y, 0.84, from the defaults. The font id, never stored, is
    // the default "system".
    EXPECT_EQ(plate->lowerThird.position, (NormPoint{0.1, 0.84}));
    EXPECT_EQ(plate->lowerThird.name, "Анна");
    EXPECT_EQ(plate->lowerThird.fontID, "system");

    // Keys the defaults never carry are read; unknown ones are ignored.
    auto logo = lastFrom(R"({"watermark":{"imagePath":"/logos/a.png","enabled":true},"legacyKey":[1,2]})");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->watermark.imagePath, std::optional<std::string>("/logos/a.png"));
    EXPECT_TRUE(logo->watermark.enabled);
    // The stored watermark object had no size, so 0.12 comes from the defaults.
    EXPECT_EQ(logo->watermark.size, 0.12);
}

// A stored object with an unknown enum value, a wrong type or a null field decodes to
// StudioSettings{} whole. Text that is not an object, or does not parse at all, gives nullopt.
TEST_F(ProfileStoreTest, BrokenLastSettingsLoadAsDefaultsOrNothing) {
    // Stored values that do not decode give the defaults in full, never half applied.
    for (const char* text : {
             R"({"scene":"theatre","fps":60})",
             R"({"fps":"30","scene":"pip"})",
             R"({"avatar":"big","scene":"pip"})",
             R"({"avatar":{"shape":"square"},"scene":"pip"})",
             R"({"effects":{"zoom":null},"scene":"pip"})",
             R"({"lowerThird":{"position":[0.1,0.2]},"scene":"pip"})",
             R"({"templateID":null})",
         }) {
        EXPECT_EQ(lastFrom(text), StudioSettings{}) << text;
    }
    // Nothing usable: absent.
    for (const char* text : {"", "not json", "[]", R"("text")", "42", "null", R"({"scene":"pip")"}) {
        EXPECT_EQ(lastFrom(text), std::nullopt) << text;
    }
    // Text the JSON reader would misread or that nests past the limit is unreadable as well, and
    // never reaches the recursive merge over the defaults.
    auto nested = [](const std::string& key, int depth) {
        // nested(k, d) builds {"k":[[..]]} with d brackets on each side. With the top object, that
        // is d+1 levels, so 31 gives 32 and 32 gives 33.
        return "{\"" + key + "\":" + std::string(size_t(depth), '[') + std::string(size_t(depth), ']') + "}";
    };
    EXPECT_EQ(lastFrom(nested("legacyKey", 31)), StudioSettings{}) << "32 levels, the top object included, still read";
    for (const std::string& text :
         {nested("legacyKey", 32), nested("scene", 100'000), std::string(R"({"scene":"pip"})") + '\0' + "junk"}) {
        EXPECT_EQ(lastFrom(text), std::nullopt) << text.substr(0, 40);
    }
    // An over-deep element inside a profile list empties the whole list rather than reaching the
    // merge.
    EXPECT_TRUE(profilesFrom("[" + nested("settings", 100'000) + "]").empty());
    // set stores a string rather than data, and loadLast only reads data blobs, so this reads as
    // nothing.
    defaults.set(ProfileStore::lastSettingsKey, std::string(R"({"scene":"pip"})"));
    EXPECT_EQ(ProfileStore::loadLast(defaults), std::nullopt) << "a string, not a blob";
}

TEST_F(ProfileStoreTest, SavedSettingsRoundTripAndNonFiniteNumbersStoreNothing) {
    StudioSettings s;
    s.scene = SceneKind::split;
    s.fps = 59.94;
    s.effects.filterLUTPath = "/x/Teal.cube";
    s.effects.filterID = "lut:/x/Teal.cube";
    s.lowerThird.name = "Имя";
    ProfileStore::saveLast(s, defaults);
    const std::string good = storedText(ProfileStore::lastSettingsKey);
    // The saved text is compact JSON, with no newlines and no space after colons.
    EXPECT_EQ(good.find('\n'), std::string::npos) << "compact";
    EXPECT_EQ(good.find(": "), std::string::npos) << "compact";
    EXPECT_EQ(ProfileStore::loadLast(defaults), s);

    // Survives a reopen of the defaults file.
    defaults.sync();
    UserDefaults reopened(paths.userDefaults());
    EXPECT_EQ(ProfileStore::loadLast(reopened), s);

    // A NaN or an infinity anywhere makes the save store nothing. The last-settings key keeps the
    // earlier good text, and the profiles key, never written before, stays absent even though the
    // first profile is fine.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        StudioSettings broken = s;
        broken.lowerThird.position.x = bad;
        ProfileStore::saveLast(broken, defaults);
        EXPECT_EQ(storedText(ProfileStore::lastSettingsKey), good);

        Profile profile;
        profile.settings.fps = bad;
        ProfileStore::save({Profile{}, profile}, defaults);
        EXPECT_EQ(storedText(ProfileStore::profilesKey), "<nothing>");
    }
}

TEST_F(ProfileStoreTest, ProfilesRoundTripInOrder) {
    ProfileStore::save({}, defaults);
    // An empty list is stored as "[]", not left absent.
    EXPECT_EQ(storedText(ProfileStore::profilesKey), "[]");
    EXPECT_TRUE(ProfileStore::loadProfiles(defaults).empty());

    Profile a;
    a.name = "Подкаст";
    a.settings.scene = SceneKind::pip;
    Profile b;
    b.name = "";
    b.settings.callLayout.stageSide = CallLayout::StageSide::bottom;
    // A duplicate id is neither rejected nor renumbered on save or load.
    Profile c{a.id, "Копия", {}};  // the same id twice is kept as stored
    ProfileStore::save({a, b, c}, defaults);
    auto loaded = ProfileStore::loadProfiles(defaults);
    EXPECT_EQ(loaded, (std::vector<Profile>{a, b, c}));

    auto stored = defaults.jsonValue(ProfileStore::profilesKey);
    ASSERT_TRUE(stored && stored->is_array());
    EXPECT_EQ((*stored)[0]["id"], uuidText(a.id));
    // The stored id is upper-case text equal to uuidText.
    EXPECT_EQ((*stored)[0]["id"].get<std::string>(), QString::fromStdString(uuidText(a.id)).toUpper().toStdString());
}

TEST_F(ProfileStoreTest, ProfilesWithBadElements) {
    EXPECT_TRUE(ProfileStore::loadProfiles(defaults).empty()) << "nothing stored";
    // A top level that is not an array, or any element that is not an object (7, null), gives an
    // empty list rather than a partial one.
    for (const char* text : {"", "{]", R"({"id":"x"})", "42", R"([{"name":"a","settings":{}}, 7])", R"([null])"}) {
        EXPECT_TRUE(profilesFrom(text).empty()) << text;
    }

    // Nine elements, five kept. A missing, malformed or numeric id gets a fresh one. A missing or
    // non-string name, missing settings, or settings that are not an object drop the element,
    // which removes every kID2 entry.
    std::string text = std::string(R"([
        {"id":")") + kID1 +
                       R"(","name":"Один","settings":{"scene":"grid"}},
        {"id":"not-a-uuid","name":"Два","settings":{}},
        {"name":"Три","settings":{"fps":25}},
        {"id":")" + kID2 +
                       R"(","settings":{}},
        {"id":")" + kID2 +
                       R"(","name":7,"settings":{}},
        {"id":")" + kID2 +
                       R"(","name":"Пять"},
        {"id":")" + kID2 +
                       R"(","name":"Шесть","settings":[]},
        {"id":42,"name":"Семь","settings":{"scene":"nowhere","fps":12}},
        {"id":")" + kID1 +
                       R"(","name":"Восемь","settings":{"effects":{"mirror":true}},"extra":1}
    ])";
    auto loaded = profilesFrom(text);
    ASSERT_EQ(loaded.size(), 5u);
    EXPECT_EQ(loaded[0].name, "Один");
    EXPECT_EQ(uuidText(loaded[0].id), kID1);
    EXPECT_EQ(loaded[0].settings.scene, SceneKind::grid);

    EXPECT_EQ(loaded[1].name, "Два");
    EXPECT_EQ(loaded[2].name, "Три");
    EXPECT_EQ(loaded[2].settings.fps, 25);
    // The element with id 42 and an unknown scene is kept as the fourth entry.
    EXPECT_EQ(loaded[3].name, "Семь");
    // Fresh, distinct identifiers for the ones without a usable id.
    for (int i : {1, 2, 3}) {
        EXPECT_FALSE(loaded[i].id.isNull());
        EXPECT_NE(uuidText(loaded[i].id), kID1);
        EXPECT_NE(uuidText(loaded[i].id), kID2);
    }
    // The two entries whose ids were replaced must not share the new identifier.
    EXPECT_NE(loaded[1].id, loaded[2].id);
    // Settings that do not decode: name and id kept, settings the defaults in full.
    EXPECT_EQ(loaded[3].settings, StudioSettings{});

    EXPECT_EQ(loaded[4].name, "Восемь");
    // The repeated kID1 is kept as stored, and the unknown "extra" key is ignored.
    EXPECT_EQ(loaded[4].id, loaded[0].id);
    EXPECT_TRUE(loaded[4].settings.effects.mirror);

    // A lower-case id parses to the same identifier and is written back upper-case.
    auto lower = profilesFrom(R"([{"id":"6f1e0a7c-3b2d-4c8e-9a1f-0123456789ab","name":"x","settings":{}}])");
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_EQ(uuidText(lower[0].id), kID1);
}

TEST_F(ProfileStoreTest, FormsWithoutDefaultsUseTheUsersFile) {
    StudioSettings s;
    s.templateID = "demo";
    ProfileStore::saveLast(s);
    Profile p;
    p.name = "Файл";
    ProfileStore::save({p});
    // The forms without a defaults argument wrote to the file at paths.userDefaults(), so a
    // separate UserDefaults opened on it sees the saved values.
    UserDefaults fromFile(paths.userDefaults());
    EXPECT_EQ(ProfileStore::loadLast(fromFile), s);
    EXPECT_EQ(ProfileStore::loadProfiles(), std::vector<Profile>{p});
    EXPECT_EQ(ProfileStore::loadLast(), s);
}

// mergeJSON merges objects key by key at every depth and replaces arrays, scalars and null whole.
// Keys found only in the overlay are added, and keys found only in the base are kept.
TEST(MergeJSON, ObjectsMergeKeyByKeyEverythingElseIsReplaced) {
    Json base = Json::parse(R"({"a":{"b":1,"c":{"d":2,"e":3}},"list":[1,2,3],"s":"x","n":null,"keep":true})");
    Json overlay = Json::parse(R"({"a":{"c":{"e":30,"f":4}},"list":[9],"s":{"now":"object"},"n":5,"new":[]})");
    Json expected = Json::parse(
        R"({"a":{"b":1,"c":{"d":2,"e":30,"f":4}},"list":[9],"s":{"now":"object"},"n":5,"keep":true,"new":[]})");
    EXPECT_EQ(mergeJSON(base, overlay), expected);
    // An object in the base replaced by a scalar, and null replacing an object.
    EXPECT_EQ(mergeJSON(Json::parse(R"({"a":{"b":1}})"), Json::parse(R"({"a":2})")), Json::parse(R"({"a":2})"));
    EXPECT_EQ(mergeJSON(Json::parse(R"({"a":{"b":1}})"), Json::parse(R"({"a":null})")), Json::parse(R"({"a":null})"));
    // An empty overlay returns the base unchanged.
    EXPECT_EQ(mergeJSON(base, Json::object()), base);
}

// Stored settings that do not load would be lost for good with the next save over them: the
// save keeps the stored bytes under a dated key first and says so in the diagnostic log, once;
// values that load whole are simply replaced.
TEST(ProfileStoreKeepAside, UnreadableStoredValuesAreKeptBeforeTheFirstSaveOverThem) {
    struct Case {
        const char* what;
        const char* key;
        std::string stored;
        bool unreadable;
    };
    // valid is the full defaults written out, which must count as readable.
    const std::string valid = Json(StudioSettings{}).dump();
    // unreadable is true where loading would not give the stored value back whole: a parse
    // failure, a non-object, a wrong type, a dropped profile, or settings that fell back. A
    // partial object completed from the defaults counts as readable.
    const std::vector<Case> cases{
        {"last settings, not JSON", ProfileStore::lastSettingsKey, "{\"scene\":", true},
        {"last settings, an array", ProfileStore::lastSettingsKey, "[1,2]", true},
        {"last settings, a scene that is none", ProfileStore::lastSettingsKey, R"({"scene":"stage","fps":30})", true},
        {"last settings, fps as text", ProfileStore::lastSettingsKey, R"({"fps":"30"})", true},
        {"last settings, partial", ProfileStore::lastSettingsKey, R"({"scene":"pip"})", false},
        {"last settings, whole", ProfileStore::lastSettingsKey, valid, false},
        {"profiles, a number among them", ProfileStore::profilesKey, R"([{"name":"A","settings":{}},3])", true},
        {"profiles, one without a name", ProfileStore::profilesKey, R"([{"name":"A","settings":{}},{"settings":{}}])",
         true},
        {"profiles, settings that fall back", ProfileStore::profilesKey,
         R"([{"name":"A","settings":{"scene":"nowhere"}}])", true},
        {"profiles, all load", ProfileStore::profilesKey, R"([{"name":"A","settings":{"scene":"pip"}}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // log supplies both the isolated paths and the lines logged in this case.
        test::NetLogFolder log;
        UserDefaults defaults(log.paths().userDefaults());
        defaults.setData(c.key, QByteArray::fromStdString(c.stored));
        StudioSettings mine;
        mine.scene = SceneKind::split;
        // Saving twice checks the keep-aside happens once. The second save finds the first save's
        // readable value and has nothing to keep.
        auto saveTwice = [&] {
            for (int i = 0; i < 2; ++i) {
                if (std::string(c.key) == ProfileStore::lastSettingsKey)
                    ProfileStore::saveLast(mine, defaults);
                else
                    ProfileStore::save({Profile{QUuid::createUuid(), "B", mine}}, defaults);
            }
        };
        saveTwice();

        std::vector<std::string> kept;
        for (const std::string& line : log.texts())
            if (line.rfind("settings: stored " + std::string(c.key) + " could not be read; kept as ", 0) == 0)
                kept.push_back(line);
        if (!c.unreadable) {
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        const std::string prefix = "settings: stored " + std::string(c.key) + " could not be read; kept as ";
        // The kept key is the text after the prefix up to the next space.
        const std::string aside = kept[0].substr(prefix.size(), kept[0].find(' ', prefix.size()) - prefix.size());
        EXPECT_EQ(aside.rfind(std::string(c.key) + ".unreadable.", 0), 0u) << aside;
        // The key is followed by ".unreadable." and a fixed-width stamp. The literal only supplies
        // the expected length of that stamp.
        EXPECT_EQ(aside.size(), std::string(c.key).size() + std::string(".unreadable.2025-03-03_09-05-07").size())
            << aside;
        // The user's bytes, exactly; the key itself now holds what was saved.
        ASSERT_TRUE(defaults.dataValue(aside));
        EXPECT_EQ(defaults.dataValue(aside)->toStdString(), c.stored);
        // After the saves, the key itself holds the settings just saved.
        if (std::string(c.key) == ProfileStore::lastSettingsKey)
            EXPECT_EQ(ProfileStore::loadLast(defaults), mine);
        else
            EXPECT_EQ(ProfileStore::loadProfiles(defaults).at(0).settings, mine);
        // Kept on disk too, for the next start.
        defaults.sync();
        UserDefaults reread(log.paths().userDefaults());
        // The kept copy must survive the file's reopen byte for byte.
        EXPECT_EQ(reread.dataValue(aside), defaults.dataValue(aside));
    }
}

// However a stored value was read, one nested past the limit gives the defaults instead of
// being walked recursively.
TEST(MergeJSON, OverDeepStoredValuesDecodeAsTheDefaults) {
    // 100,000 nested arrays under an unknown key must make decodeOverDefaults return the defaults
    // rather than walk them. With 31 levels the value decodes, scene pip is applied and legacyKey
    // is ignored.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const Json stored = Json::parse(R"({"scene":"pip","legacyKey":)" + deep + "}");
    EXPECT_EQ(decodeOverDefaults<StudioSettings>(stored), StudioSettings{});
    StudioSettings pip;
    pip.scene = SceneKind::pip;
    const Json shallow =
        Json::parse(R"({"scene":"pip","legacyKey":)" + std::string(31, '[') + std::string(31, ']') + "}");
    EXPECT_EQ(decodeOverDefaults<StudioSettings>(shallow), pip);
}
