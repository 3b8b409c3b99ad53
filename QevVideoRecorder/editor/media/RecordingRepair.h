#pragma once

#include "editor/core/EditJobs.h"

namespace qev {

// What the editor puts right in a recording's folder before it reads the media: every movie whose
// finish a crash, a kill or a power cut cut short is put back and finished again
// (MovieIndex::finishInterrupted), one line each in the diagnostic log. Its `repair` blocks for
// as long as those finishes take, and waits for a finish of the same movie running elsewhere;
// its stop (a quit) ends that wait at once, and the repair between a finish's steps.
FolderRepair interruptedFinishRepair();

}  // namespace qev
