#pragma once

#include <filesystem>
#include <functional>

namespace qev {

// Opens `folder` in the desktop's file manager with xdg-open: one fixed program and the folder
// as its single argument, never a shell. The argument is the path's own bytes, so a folder
// whose name is not valid text (Latin-1 bytes from another system, say) opens as it is named
// on disk. xdg-open is reaped on a thread of its own; a file manager it starts in its place
// may stay open as long as the user likes. `finished`, when given, learns once whether
// xdg-open reported success: on that thread, or at once when xdg-open could not be started.
// Any thread.
void openFolderWithXdgOpen(const std::filesystem::path& folder, std::function<void(bool opened)> finished = {});

}  // namespace qev
