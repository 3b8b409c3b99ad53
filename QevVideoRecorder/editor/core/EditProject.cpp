/*
 * Converts an EditProject to and from JSON and moves it between that text and the project folder.
 * to_json writes the outline plus the word and cut lists; from_json decodes every member into a
 * fresh project and assigns it only once all of them succeed. loadStoredOnce reads the file,
 * decodes it and lays the journaled edit steps over it, and loadStored repeats that read when the
 * file was replaced during it. Saves encode the text and hand it to a whole-file write.
 */
#include "EditProject.h"

#include "ProjectFile.h"
#include "ProjectJournal.h"

#include "platform/JsonText.h"

#include <string>

namespace qev {

// A function-local static built on the first call; each default-constructed project copies this
// same list into its fillers.
const std::vector<std::string>& EditProject::defaultFillers() {
    static const std::vector<std::string> fillers{"э",      "ээ",     "эм",         "ммм",     "ну",
                                                  "короче", "как бы", "типа",       "в общем", "это самое",
                                                  "значит", "вот",    "так сказать"};
    return fillers;
}

namespace {

// Each element goes through the Json type's own conversion for T; an empty vector still gives an
// empty array, not null.
template <class T>
Json arrayOf(const std::vector<T>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item);
    return array;
}

// Errors name the key, and for an element whose conversion throws, its index too: a bad third word
// gives key "words"[2] followed by the inner message.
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
            // The index counts elements from 0, in array order.
            throw JsonDecodeError(std::string("key \"") + key + "\"[" + std::to_string(index) + "]: " + error.what());
        }
        ++index;
    }
    return result;
}

// Unlike decodeArray, it checks each element's type itself, and its message gives no index.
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

// Every member but words and cuts; to_json adds those two. transcribedAt is written only when set,
// so a project never transcribed has no such key, and from_json reads it back as optional.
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

// The outline has no "words" or "cuts" key, so these two lines add keys and overwrite nothing.
void to_json(Json& json, const EditProject& p) {
    json = project_file::encodeOutline(p);
    json["words"] = arrayOf(p.words);
    json["cuts"] = arrayOf(p.cuts);
}

// Decodes into the local d and moves it into project only at the end, so a throw from any member
// leaves project as it was.
void from_json(const Json& json, EditProject& project) {
    using namespace json_coding;
    requireObject(json);
    EditProject d;
    d.version = edit_json::integer(json, "version");
    read(json, "sourceFile", d.sourceFile);
    read(json, "duration", d.duration);
    d.words = decodeArray<Word>(json, "words");
    d.cuts = decodeArray<Cut>(json, "cuts");
    // An absent key leaves transcribedAt empty; a present string that does not parse fails the
    // whole decode rather than being dropped.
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

// None when the project cannot be encoded; save and saveAt then write nothing.
std::optional<std::string> EditProject::encodedText() const { return project_file::write(*this); }

std::optional<EditProject> EditProject::decodeText(std::string_view text, std::stop_token stop) {
    // A zero byte ends the JSON reader's input early: "{...}", a zero byte and anything else
    // would read as "{...}". No valid file holds one.
    if (json_text::refusal(text)) return std::nullopt;
    // The fast reader goes first. Only when it gives nothing and no stop was requested is the same
    // text read again by the general reader, so a stop never costs a second full read.
    if (auto project = project_file::readFast(text, stop)) return project;
    if (stop.stop_requested()) return std::nullopt;
    return project_file::readGeneral(text, stop);
}

// A member added to EditProject needs a line here too: without it, a copy made through this method
// keeps that member's old value and, as operator== compares every member, never equals the
// project.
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

// The file and journal details are dropped; only the project is returned.
std::optional<EditProject> EditProject::load(const std::filesystem::path& folder, std::stop_token stop) {
    auto stored = loadStored(folder, stop);
    if (!stored) return std::nullopt;
    return std::move(stored->project);
}

// At most three reads. A read ends the loop when it found no project, laid journal steps, was the
// third, a stop was requested, or the file still matches the size, hash, device, inode and times
// it was read with. So only a project loaded without a journal, from a file that changed since, is
// read again.
std::optional<EditProject::Stored> EditProject::loadStored(const std::filesystem::path& folder, std::stop_token stop,
                                                           Place* place,
                                                           std::shared_ptr<const project_journal::Folder> in) {
    // Kept across attempts and handed to place only with the result returned, so place always
    // describes the read whose project the caller gets.
    Place found;
    // A file written whole while it was read may have taken the journal with it: the new file
    // holds what the journal held, and is read instead.
    for (int attempt = 0;; ++attempt) {
        std::optional<Stored> stored = loadStoredOnce(folder, stop, found, in);
        const project_journal::Base base =
            stored ? project_journal::Base{stored->fileSize,  stored->fileHash,     stored->fileDevice,
                                           stored->fileInode, stored->fileModified, stored->fileChanged}
                   : project_journal::Base{};
        const bool done =
            !stored || stored->journaled || attempt == 2 || stop.stop_requested() ||
            (in && found.fileFolder ? project_journal::sameFile(*found.fileFolder, found.file.filename().string(), base)
                                    : project_journal::sameFile(found.file, base));
        if (done) {
            if (place) *place = std::move(found);
            return stored;
        }
    }
}

// Reads through the held folder when in is given, otherwise by path under folder.
std::optional<EditProject::Stored> EditProject::loadStoredOnce(
    const std::filesystem::path& folder, std::stop_token stop, Place& place,
    const std::shared_ptr<const project_journal::Folder>& in) {
    // The user's own file: no length is too long for it.
    const project_journal::FileText file =
        in ? project_journal::readProject(in, stop) : project_journal::readProject(folder, stop);
    // Filled before the error check, so a caller learns which file was refused and why even when
    // none is returned.
    place = Place{file.file, file.link, file.error, file.folder, file.fileFolder};
    if (file.error != 0) return std::nullopt;
    auto project = decodeText(file.text, stop);
    if (!project) return std::nullopt;
    const project_journal::Base& base = file.base;
    Stored stored{std::move(*project), base.size, base.hash, base.device, base.inode, base.modified,
                  base.changed,        false,     0};
    // Its journal lies beside the file it continues.
    const project_journal::Replayed replayed =
        project_journal::replay(file.file, base, stored.project, in ? file.fileFolder.get() : nullptr);
    // journaled holds only when at least one step was laid. The journal fields describe what stood
    // at the journal's name, whether or not any step came from it.
    stored.journaled = replayed.laid > 0;
    stored.journalUnread = replayed.unread;
    const project_journal::Base& journal = replayed.journal.base;
    stored.journalKnown = replayed.journal.known;
    stored.journalPresent = replayed.journal.present;
    stored.journalSize = journal.size;
    stored.journalDevice = journal.device;
    stored.journalInode = journal.inode;
    stored.journalModified = journal.modified;
    stored.journalChanged = journal.changed;
    stored.journalHash = journal.hash;
    stored.journalWhole = replayed.whole;
    return stored;
}

// Always the fixed name project.json in folder; a file a link names is written through saveAt.
bool EditProject::save(const std::filesystem::path& folder) const { return saveAt(folder / "project.json"); }

// When encoding fails, nothing is written and the result is false.
bool EditProject::saveAt(const std::filesystem::path& file) const {
    auto text = encodedText();
    return text && project_journal::writeWhole(file, *text).written;
}

// The text is written exactly as given, with no encoding or check.
bool EditProject::saveText(const std::filesystem::path& folder, std::string_view text) {
    return project_journal::writeWhole(folder / "project.json", text).written;
}

}  // namespace qev
