/*
 * Gives a UUID one fixed text form and parses it back. It also codes a Profile as a JSON object of
 * id, name and settings, and rejects any id that is not a well-formed UUID.
 */
#include "Profile.h"

#include <cctype>

namespace qev {

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

std::optional<QUuid> parseUUID(std::string_view text) {
    // Only the 36-character form is accepted: hex digits, with hyphens at 8, 13, 18 and 23. Braces
    // and other forms fail before QUuid sees them.
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return QUuid::fromString(QLatin1StringView(text.data(), qsizetype(text.size())));
}

void to_json(Json& json, const Profile& profile) {
    json = Json::object();
    json["id"] = uuidText(profile.id);
    json["name"] = profile.name;
    json["settings"] = profile.settings;
}

void from_json(const Json& json, Profile& profile) {
    using namespace json_coding;
    // Decodes into a fresh Profile and assigns it only at the end, so a throw leaves the caller's
    // profile unchanged.
    Profile d;
    auto idText = string(json, "id");
    auto id = parseUUID(idText);
    if (!id) throw JsonDecodeError("key \"id\": \"" + idText + "\" is not a UUID");
    d.id = *id;
    d.name = string(json, "name");
    d.settings = value<StudioSettings>(json, "settings");
    profile = std::move(d);
}

}  // namespace qev
