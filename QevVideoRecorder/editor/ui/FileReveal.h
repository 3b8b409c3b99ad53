#pragma once

#include <filesystem>

namespace qev {

// Shows a file in the desktop's file manager: selected through the FileManager1 D-Bus service
// where one answers, else its folder opened with xdg-open (an argument list, never a shell).
void revealInFileManager(const std::filesystem::path& file);

}  // namespace qev
