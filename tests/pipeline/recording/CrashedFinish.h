#pragma once

#include <cstdint>
#include <filesystem>

namespace qev::test {

// Finishes `movie` (MovieIndex::makeRegular) in a process of its own, killed part-way as a crash,
// a kill or a power cut would stop it. Each returns whether the process was killed (false: the
// finish was over first); anything else fails the calling test.

// Killed by the kernel (SIGXFSZ) at its first write past `fileLimit` bytes of any file.
bool finishKilledByFileLimit(const std::filesystem::path& movie, uint64_t fileLimit);

// Killed (SIGKILL, by a tracer) as it enters its `step`-th call that changes a file: a write, a
// sync, a truncation, a removal or a rename, counted from 1 at the start of the finish.
bool finishKilledAtStep(const std::filesystem::path& movie, int step);

}  // namespace qev::test
