#include "EditProject.h"

#include "ProjectFile.h"
#include "ProjectJournal.h"

#include "platform/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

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

std::optional<EditProject> EditProject::decodeText(std::string_view text, std::stop_token stop) {
    // A zero byte ends the JSON reader's input early: "{...}", a zero byte and anything else
    // would read as "{...}". No valid file holds one.
    if (json_text::refusal(text)) return std::nullopt;
    if (auto project = project_file::readFast(text, stop)) return project;
    if (stop.stop_requested()) return std::nullopt;
    return project_file::readGeneral(text, stop);
}

// The files are named to the system as the bytes of their paths: a folder whose name is not
// UTF-8 (copied from another system) must not go through a text form that would change it.
namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

void EditProject::assignAllButWords(const EditProject& other) {
    // Member by member, in declaration order; `words` alone is left out.
    version = other.version;
    sourceFile = other.sourceFile;
    duration = other.duration;
    cuts = other.cuts;
    transcribedAt = other.transcribedAt;
    language = other.language;
    engine = other.engine;
    pauseThreshold = other.pauseThreshold;
    fillers = other.fillers;
    captionsEnabled = other.captionsEnabled;
    captions = other.captions;
    emphasized = other.emphasized;
    captionBreaks = other.captionBreaks;
    captionJoins = other.captionJoins;
    captionLineBreaks = other.captionLineBreaks;
    titles = other.titles;
    exportAspect = other.exportAspect;
    autoReframe = other.autoReframe;
}

std::optional<EditProject> EditProject::load(const std::filesystem::path& folder, std::stop_token stop) {
    auto stored = loadStored(folder, stop);
    if (!stored) return std::nullopt;
    return std::move(stored->project);
}

std::optional<EditProject::Stored> EditProject::loadStored(const std::filesystem::path& folder, std::stop_token stop) {
    // A file written whole while it was read may have taken the journal with it: the new file
    // holds what the journal held, and is read instead.
    for (int attempt = 0;; ++attempt) {
        std::optional<Stored> stored = loadStoredOnce(folder, stop);
        if (!stored || stored->journaled || attempt == 2 || stop.stop_requested()) return stored;
        const project_journal::Base read{stored->fileSize, stored->fileHash, stored->fileDevice, stored->fileInode,
                                         stored->fileModified};
        if (project_journal::inPlace(folder, read)) return stored;
    }
}

std::optional<EditProject::Stored> EditProject::loadStoredOnce(const std::filesystem::path& folder,
                                                               std::stop_token stop) {
    // The user's own file: no length is too long for it.
    const project_journal::FileText file =
        project_journal::readFile(folder / "project.json", std::numeric_limits<std::uint64_t>::max(), stop);
    if (file.error != 0) return std::nullopt;
    auto project = decodeText(file.text, stop);
    if (!project) return std::nullopt;
    const project_journal::Base& base = file.base;
    Stored stored{std::move(*project), base.size, base.hash, base.device, base.inode, base.modified, false};
    stored.journaled = project_journal::replay(folder, base, stored.project) > 0;
    return stored;
}

bool EditProject::save(const std::filesystem::path& folder) const {
    auto text = encodedText();
    return text && saveText(folder, *text);
}

bool EditProject::saveText(const std::filesystem::path& folder, std::string_view text) {
    // The whole text goes to a file beside the target, which then replaces it in one step: a
    // reader never sees half a file, and a failed write leaves the earlier one whole.
    std::string temporary = (folder / "project.json.XXXXXX").native();
    Descriptor file;
    file.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file.fd < 0) return false;
    bool ok = ::fchmod(file.fd, 0644) == 0 && writeAll(file.fd, text.data(), text.size()) && ::fsync(file.fd) == 0;
    ok = ::close(file.fd) == 0 && ok;
    file.fd = -1;
    const bool renamed = ok && ::rename(temporary.c_str(), (folder / "project.json").c_str()) == 0;
    if (!renamed) ::unlink(temporary.c_str());
    // The new file is there after a power cut only once its name is on the disk.
    ok = renamed && project_journal::syncFolder(folder);
    // The file holds every step journaled beside the one it replaced; a journal left by a crash
    // here names that other file's text and is never laid over this one.
    if (ok) ::unlink((folder / project_journal::fileName).c_str());
    return ok;
}

}  // namespace qev
