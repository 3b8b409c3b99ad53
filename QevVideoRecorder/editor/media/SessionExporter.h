/*
 * Runs one export of an edit project through a fresh Exporter. It passes the session preset on as
 * the exporter's own preset and turns a stop request into a call to the exporter's cancel.
 */
#pragma once

#include "Exporter.h"
#include "editor/core/EditJobs.h"

#include <stop_token>

namespace qev {

// The edit session's export job on the real exporter.
class SessionExporter final : public MovieExporter {
public:
    std::optional<std::string> exportMovie(const std::filesystem::path& source, const EditProject& project,
                                           const std::filesystem::path& to, ExportPreset preset,
                                           const std::function<void(double)>& progress, std::stop_token stop) override {
        Exporter exporter;
        // Declared after the exporter, so it is destroyed first and the callback can never reach a
        // destroyed exporter. A stop that was already requested runs cancel at once.
        std::stop_callback cancel(stop, [&exporter] { exporter.cancel(); });
        const auto kind = preset == ExportPreset::h264High ? Exporter::Preset::h264High : Exporter::Preset::hevcMax;
        return exporter.exportMovie(source, project, to, kind, progress);
    }
};

}  // namespace qev
