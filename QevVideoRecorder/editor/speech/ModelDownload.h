#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace qev {

// A model file fetched once and trusted only after its checksum matched.
struct ModelSource {
    std::string url;   // https:// (plain http only to a loopback address)
    std::string sha1;  // lower-case hexadecimal
};

// Whether `file` holds the bytes whose SHA-1 is `sha1`. The file's own bytes are checked, once
// per process for a file of the same size and modification time, and one check at a time per
// file (a second waits for the first one's answer). Reads a model of many megabytes: never on
// the window's thread.
bool isVerifiedModel(const std::filesystem::path& file, const std::string& sha1);

// The answer isVerifiedModel() would give when it is known without reading the file: false for a
// missing file, the last check's answer for a file unchanged since; none when only a check can
// tell. Cheap enough for the window's thread.
std::optional<bool> knownModelVerdict(const std::filesystem::path& file, const std::string& sha1);

// The model files read to check them since the process started.
std::uint64_t modelFilesHashed();

// What lies where a model belongs: nothing, the model, or a file that is not it (damaged or
// replaced; net.log says so).
enum class ModelOnDisk { missing, verified, damaged };
ModelOnDisk checkModel(const std::filesystem::path& file, const std::string& sha1);

// Removes the model file (and the checksum file earlier versions kept beside it), so that the
// next use downloads it again.
void forgetModel(const std::filesystem::path& file);

// A transfer that receives nothing for this long has failed.
constexpr std::chrono::seconds kModelStallLimit{30};

// Downloads `source` into a temporary folder beside `file`, checks the SHA-1 and only then moves
// it into place. `progress` gets the fraction received (0 to 1). The failure's short Russian
// text, none on success; the technical detail goes to net.log. A requested `stop` ends the
// transfer at once (a failure; the partial file goes with its folder), and so does a transfer
// that receives nothing for `stallLimit`.
std::optional<std::string> downloadModel(const ModelSource& source, const std::filesystem::path& file,
                                         const std::function<void(double)>& progress, std::stop_token stop = {},
                                         std::chrono::milliseconds stallLimit = kModelStallLimit);

}  // namespace qev
