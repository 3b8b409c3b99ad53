#pragma once

#include <chrono>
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

// Whether `file` holds the bytes whose SHA-1 is `sha1`. The file's own bytes are checked (a
// damaged file next to an intact ".sha1" companion is not taken), once per process for a file
// of the same size and modification time.
bool isVerifiedModel(const std::filesystem::path& file, const std::string& sha1);

// What lies where a model belongs: nothing, the model, or a file that is not it (damaged or
// replaced; net.log says so).
enum class ModelOnDisk { missing, verified, damaged };
ModelOnDisk checkModel(const std::filesystem::path& file, const std::string& sha1);

// Removes the model file and its companion, so that the next use downloads it again.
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
