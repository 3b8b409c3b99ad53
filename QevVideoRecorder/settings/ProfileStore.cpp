#include "ProfileStore.h"

#include "NetLog.h"
#include "platform/UserDefaults.h"

#include <ctime>

namespace qev {

namespace ProfileStore {

namespace {

// Whether stored settings load as themselves rather than as the defaults in their place.
bool settingsDecode(const Json& stored) {
    if (!stored.is_object()) return false;
    try {
        Json base = StudioSettings{};
        StudioSettings strict = mergeJSON(base, stored).get<StudioSettings>();
        // The loader's own answer must agree, whatever limits it applies on the way.
        return strict == decodeSettings(stored);
    } catch (const std::exception&) {
        return false;
    }
}

// Whether every stored profile loads whole: none skipped, none falling back to defaults.
bool profilesDecode(const Json& stored) {
    if (!stored.is_array()) return false;
    for (const auto& element : stored) {
        if (!element.is_object()) return false;
        auto name = element.find("name");
        auto settings = element.find("settings");
        if (name == element.end() || !name->is_string()) return false;
        if (settings == element.end() || !settingsDecode(*settings)) return false;
    }
    return true;
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &parts);
    return text;
}

// A stored value that does not load would be gone for good with the first save over it: it
// is copied aside under a dated key first, and the diagnostic log says where.
void keepAsideUnreadable(UserDefaults& defaults, const char* key, bool (*decodes)(const Json&)) {
    std::optional<QByteArray> bytes = defaults.dataValue(key);
    if (!bytes || bytes->isEmpty()) return;
    std::optional<Json> stored = defaults.jsonValue(key);
    if (stored && decodes(*stored)) return;
    const std::string base = std::string(key) + ".unreadable." + utcStamp();
    std::string aside = base;
    for (int n = 2; defaults.contains(aside); ++n) aside = base + "-" + std::to_string(n);
    defaults.setData(aside, *bytes);
    defaults.sync();
    NetLog::write("settings: stored " + std::string(key) + " could not be read; kept as " + aside +
                  " before saving over it");
}

void store(UserDefaults& defaults, const char* key, const auto& value, bool (*decodes)(const Json&)) {
    Json json;
    try {
        json = value;
    } catch (const std::exception&) {
        return;
    }
    keepAsideUnreadable(defaults, key, decodes);
    // Refuses values JSON cannot hold (NaN, infinities) and keeps the previous blob.
    defaults.setJSON(key, json);
}

}  // namespace

StudioSettings decodeSettings(const Json& stored) { return decodeOverDefaults<StudioSettings>(stored); }

std::vector<Profile> loadProfiles(const UserDefaults& defaults) {
    auto stored = defaults.jsonValue(profilesKey);
    if (!stored || !stored->is_array()) return {};
    for (const auto& element : *stored) {
        if (!element.is_object()) return {};
    }
    std::vector<Profile> profiles;
    for (const auto& element : *stored) {
        auto name = element.find("name");
        auto settings = element.find("settings");
        if (name == element.end() || !name->is_string()) continue;
        if (settings == element.end() || !settings->is_object()) continue;
        Profile profile;  // a fresh id unless the stored one parses
        auto id = element.find("id");
        if (id != element.end() && id->is_string()) {
            if (auto parsed = parseUUID(id->get_ref<const std::string&>())) profile.id = *parsed;
        }
        profile.name = name->get<std::string>();
        profile.settings = decodeSettings(*settings);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

std::vector<Profile> loadProfiles() {
    UserDefaults defaults;
    return loadProfiles(defaults);
}

void save(const std::vector<Profile>& profiles, UserDefaults& defaults) {
    store(defaults, profilesKey, profiles, &profilesDecode);
}

void save(const std::vector<Profile>& profiles) {
    UserDefaults defaults;
    save(profiles, defaults);
}

std::optional<StudioSettings> loadLast(const UserDefaults& defaults) {
    auto stored = defaults.jsonValue(lastSettingsKey);
    if (!stored || !stored->is_object()) return std::nullopt;
    return decodeSettings(*stored);
}

std::optional<StudioSettings> loadLast() {
    UserDefaults defaults;
    return loadLast(defaults);
}

void saveLast(const StudioSettings& settings, UserDefaults& defaults) {
    store(defaults, lastSettingsKey, settings, &settingsDecode);
}

void saveLast(const StudioSettings& settings) {
    UserDefaults defaults;
    saveLast(settings, defaults);
}

}  // namespace ProfileStore

}  // namespace qev
