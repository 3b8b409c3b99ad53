#pragma once

#include <string_view>

namespace qev {

// The system log: one line on standard error with the prefix "[Qev] ".
namespace SystemLog {
void write(std::string_view text);
}

}  // namespace qev
