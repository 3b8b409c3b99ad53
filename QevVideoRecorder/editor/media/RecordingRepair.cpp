#include "RecordingRepair.h"

#include "pipeline/recording/MovieIndex.h"
#include "settings/NetLog.h"

namespace qev {

FolderRepair interruptedFinishRepair() {
    FolderRepair repair;
    repair.pending = [](const std::filesystem::path& folder) { return MovieIndex::holdsInterruptedFinish(folder); };
    repair.repair = [](const std::filesystem::path& folder) {
        for (const auto& done : MovieIndex::finishInterrupted(folder))
            NetLog::write("editor: " + folder.filename().string() + "/" + done.describe());
    };
    return repair;
}

}  // namespace qev
