#include "EditProject.h"

#include "ProjectFile.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

namespace qev {

const std::vector<std::string>& EditProject::defaultFillers() {
    static const std::vector<std::string> fillers{"э",      "ээ",     "эм",         "ммм",     "ну",
                                                  "короче", "как бы", "типа",       "в общем", "это самое",
                                                  "значит", "вот",    "так сказать"};
    return fillers;
}

namespace {

template <class T>
Json arrayOf(const std::vector<T>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item);
    return array;
}

template <class T>
std::vector<T> decodeArray(const Json& object, const char* key) {
    const Json& item = json_coding::required(object, key);
    if (!item.is_array()) throw JsonDecodeError(std::string("key \"") + key + "\": expected an array");
    std::vector<T> result;
    result.reserve(item.size());
    std::size_t index = 0;
    for (const auto& element : item) {
        try {
            result.push_back(element.get<T>());
        } catch (const std::exception& error) {
            throw JsonDecodeError(std::string("key \"") + key + "\"[" + std::to_string(index) + "]: " + error.what());
        }
        ++index;
    }
    return result;
}

std::vector<std::string> decodeStrings(const Json& object, const char* key) {
    const Json& item = json_coding::required(object, key);
    if (!item.is_array()) throw JsonDecodeError(std::string("key \"") + key + "\": expected an array");
    std::vector<std::string> result;
    result.reserve(item.size());
    for (const auto& element : item) {
        if (!element.is_string()) throw JsonDecodeError(std::string("key \"") + key + "\": an element is no string");
        result.push_back(element.get<std::string>());
    }
    return result;
}

}  // namespace

Json project_file::encodeOutline(const EditProject& p) {
    Json json = Json::object();
    json["version"] = p.version;
    json["sourceFile"] = p.sourceFile;
    json["duration"] = p.duration;
    if (p.transcribedAt) json["transcribedAt"] = edit_json::isoText(*p.transcribedAt);
    json["language"] = p.language;
    json["engine"] = p.engine;
    json["pauseThreshold"] = p.pauseThreshold;
    json["fillers"] = p.fillers;
    json["captionsEnabled"] = p.captionsEnabled;
    json["captions"] = p.captions;
    json["emphasized"] = edit_json::uuidArray(p.emphasized);
    json["captionBreaks"] = edit_json::uuidArray(p.captionBreaks);
    json["captionJoins"] = edit_json::uuidArray(p.captionJoins);
    json["captionLineBreaks"] = edit_json::uuidArray(p.captionLineBreaks);
    json["titles"] = arrayOf(p.titles);
    json["exportAspect"] = p.exportAspect;
    json["autoReframe"] = p.autoReframe;
    return json;
}

void to_json(Json& json, const EditProject& p) {
    json = project_file::encodeOutline(p);
    json["words"] = arrayOf(p.words);
    json["cuts"] = arrayOf(p.cuts);
}

void from_json(const Json& json, EditProject& project) {
    using namespace json_coding;
    requireObject(json);
    EditProject d;
    d.version = edit_json::integer(json, "version");
    read(json, "sourceFile", d.sourceFile);
    read(json, "duration", d.duration);
    d.words = decodeArray<Word>(json, "words");
    d.cuts = decodeArray<Cut>(json, "cuts");
    if (auto at = optionalString(json, "transcribedAt")) {
        d.transcribedAt = edit_json::parseISO(*at);
        if (!d.transcribedAt) throw JsonDecodeError("key \"transcribedAt\": \"" + *at + "\" is no ISO 8601 time");
    }
    read(json, "language", d.language);
    read(json, "engine", d.engine);
    read(json, "pauseThreshold", d.pauseThreshold);
    d.fillers = decodeStrings(json, "fillers");
    read(json, "captionsEnabled", d.captionsEnabled);
    read(json, "captions", d.captions);
    d.emphasized = edit_json::uuidSet(json, "emphasized");
    d.captionBreaks = edit_json::uuidSet(json, "captionBreaks");
    d.captionJoins = edit_json::uuidSet(json, "captionJoins");
    d.captionLineBreaks = edit_json::uuidSet(json, "captionLineBreaks");
    d.titles = decodeArray<TitleClip>(json, "titles");
    read(json, "exportAspect", d.exportAspect);
    read(json, "autoReframe", d.autoReframe);
    project = std::move(d);
}

std::optional<std::string> EditProject::encodedText() const { return project_file::write(*this); }

std::optional<EditProject> EditProject::decodeText(std::string_view text) {
    if (auto project = project_file::readFast(text)) return project;
    return project_file::readGeneral(text);
}

std::optional<EditProject> EditProject::load(const std::filesystem::path& folder) {
    // QFile refuses a directory of that name, where a standard stream would throw on reading.
    QFile file(QString::fromStdString((folder / "project.json").string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return decodeText(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

bool EditProject::save(const std::filesystem::path& folder) const {
    auto text = encodedText();
    if (!text) return false;
    QSaveFile file(QString::fromStdString((folder / "project.json").string()));
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(text->data(), qint64(text->size())) != qint64(text->size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace qev
