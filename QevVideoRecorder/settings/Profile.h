#pragma once

#include "JsonCoding.h"
#include "StudioSettings.h"

#include <QUuid>

#include <optional>
#include <string>
#include <string_view>

namespace qev {

// A named, saved studio set-up. Its JSON is {"id", "name", "settings"}, the id in the canonical
// upper-case hyphenated text form.
struct Profile {
    QUuid id = QUuid::createUuid();
    std::string name;
    StudioSettings settings;

    bool operator==(const Profile&) const = default;
};

// The canonical text form of a UUID: upper-case hex, hyphenated, no braces.
std::string uuidText(const QUuid& id);
// Parses the hyphenated 36-character text form (either case); none for anything else.
std::optional<QUuid> parseUUID(std::string_view text);

void to_json(Json& json, const Profile& profile);
void from_json(const Json& json, Profile& profile);

}  // namespace qev
