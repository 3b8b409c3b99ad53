#include "ProfileStore.h"

#include "platform/UserDefaults.h"

namespace qev {

namespace ProfileStore {

namespace {

void store(UserDefaults& defaults, const char* key, const auto& value) {
    Json json;
    try {
        json = value;
    } catch (const std::exception&) {
        return;
    }
    // Refuses values JSON cannot hold (NaN, infinities) and keeps the previous blob.
    defaults.setJSON(key, json);
}

}  // namespace

StudioSettings decodeSettings(const Json& stored) {
    return decodeOverDefaults<StudioSettings>(stored);
}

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
    store(defaults, profilesKey, profiles);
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
    store(defaults, lastSettingsKey, settings);
}

void saveLast(const StudioSettings& settings) {
    UserDefaults defaults;
    saveLast(settings, defaults);
}

}  // namespace ProfileStore

}  // namespace qev
