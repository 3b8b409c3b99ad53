#pragma once

#include "JsonCoding.h"
#include "Profile.h"
#include "StudioSettings.h"

#include <optional>
#include <vector>

namespace qev {

class UserDefaults;

// The named profiles ("qev.profiles") and the last settings ("qev.lastSettings") in the user
// defaults, each a blob of compact UTF-8 JSON. Stateless; nothing here throws or reports: damaged
// stored values never stop the studio from starting. The forms without a UserDefaults use the
// user's own defaults file.
namespace ProfileStore {

inline constexpr const char* profilesKey = "qev.profiles";
inline constexpr const char* lastSettingsKey = "qev.lastSettings";

// The stored profiles in order. Nothing usable stored, or an array holding anything but
// objects: an empty list. Elements without a string "name" or an object "settings" are skipped;
// an "id" that is missing or no UUID gets a fresh one; settings are completed by decodeSettings.
std::vector<Profile> loadProfiles(const UserDefaults& defaults);
std::vector<Profile> loadProfiles();

// Replaces the stored list. A value that cannot be encoded (a non-finite number) stores nothing.
// A stored list that did not load whole is first kept under profilesKey + ".unreadable." + the
// UTC time ("2025-03-03_09-05-07"), with a line in the diagnostic log; saveLast likewise.
void save(const std::vector<Profile>& profiles, UserDefaults& defaults);
void save(const std::vector<Profile>& profiles);

// The last settings completed with defaults; none when nothing usable is stored (missing, not
// JSON, not an object). Stored settings that do not decode give the defaults, not none.
std::optional<StudioSettings> loadLast(const UserDefaults& defaults);
std::optional<StudioSettings> loadLast();

// Stores the settings; a value that cannot be encoded stores nothing.
void saveLast(const StudioSettings& settings, UserDefaults& defaults);
void saveLast(const StudioSettings& settings);

// Lays a stored object over the JSON of a default StudioSettings (mergeJSON) and decodes the
// result strictly. Any failure gives the defaults in full, so a stored set-up is never half
// applied.
StudioSettings decodeSettings(const Json& stored);

}  // namespace ProfileStore

}  // namespace qev
