/*
 * Builds the editor's folder repair: pending asks MovieIndex whether a folder holds cut-short
 * finishes, and repair completes them, logging each one under the folder's name.
 */
#include "RecordingRepair.h"

#include "pipeline/recording/MovieIndex.h"
#include "settings/NetLog.h"

namespace qev {

FolderRepair interruptedFinishRepair() {
    FolderRepair repair;
    repair.pending = [](const std::filesystem::path& folder) { return MovieIndex::holdsInterruptedFinish(folder); };
    repair.repair = [](const std::filesystem::path& folder, std::stop_token stop) {
        MovieIndex::finishInterrupted(folder, std::move(stop), [&](const MovieIndex::Interrupted& done) {
            NetLog::write("editor: " + folder.filename().string() + "/" + done.describe());
        });
    };
    return repair;
}

}  // namespace qev
