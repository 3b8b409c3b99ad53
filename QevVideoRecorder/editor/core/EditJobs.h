#pragma once

#include "EditProject.h"
#include "Word.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qev {

// What a transcription engine gives back: the words, or the failure's text for the user. `log`
// holds the system recogniser's diagnostic lines of the run (empty for the speech model).
struct TranscriptionOutcome {
    std::optional<std::vector<Word>> words;
    std::string error;
    std::vector<std::string> log;
};

// The transcription engines behind EditProject::Engine. The edit session drives them through
// this interface so the editor core stays free of the engines' libraries; the application
// installs the real ones (editor/speech), tests install their own.
class TranscriptionEngines {
public:
    // A share done (0 to 1) and, from engines that have one, a text for the user.
    using Progress = std::function<void(double fraction, std::optional<std::string> status)>;

    virtual ~TranscriptionEngines() = default;
    // Blocks until the run is over; called on a worker thread, one run at a time. `progress`
    // may be called from any thread. Once `stop` is requested (the session is going away) the
    // run ends as soon as it can, leaving nothing behind; its outcome is then dropped.
    virtual TranscriptionOutcome transcribe(EditProject::Engine engine, const std::filesystem::path& audio,
                                            const std::string& language, const Progress& progress,
                                            std::stop_token stop) = 0;
};

// The quality of an exported movie.
enum class ExportPreset { hevcMax, h264High };

template <>
struct EnumRawValues<ExportPreset> {
    static constexpr std::array<std::string_view, 2> names{"hevcMax", "h264High"};
};

// Writes the edited movie (editor/media's Exporter in the application).
class MovieExporter {
public:
    virtual ~MovieExporter() = default;
    // Blocks until the movie is in place; called on a worker thread. `progress` may be called
    // from any thread. The failure's text, none on success. Once `stop` is requested the export
    // ends as soon as it can and leaves no file (neither the movie nor a partial one).
    virtual std::optional<std::string> exportMovie(const std::filesystem::path& source, const EditProject& project,
                                                   const std::filesystem::path& to, ExportPreset preset,
                                                   const std::function<void(double)>& progress,
                                                   std::stop_token stop) = 0;
};

// Shows a file, selected, in the desktop's file manager.
using FileRevealer = std::function<void(const std::filesystem::path& file)>;

// Puts right what a crash left in a recording's folder before the editor reads its media (a movie
// whose finish was cut short): `pending` tells at once whether there is anything to do, `repair`
// does it and may take seconds (it runs off the main thread, and returns soon after `stop`: what
// it leaves is put right at a later opening). The media layer provides the real one
// (editor/media/RecordingRepair.h).
struct FolderRepair {
    std::function<bool(const std::filesystem::path& folder)> pending;
    std::function<void(const std::filesystem::path& folder, std::stop_token stop)> repair;
};

}  // namespace qev
