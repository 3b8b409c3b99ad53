#pragma once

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

// Whether `file` was downloaded and verified against `sha1` (its ".sha1" companion, written
// only after a download matched, names that checksum).
bool isVerifiedModel(const std::filesystem::path& file, const std::string& sha1);

// Removes the model file and its companion, so that the next use downloads it again.
void forgetModel(const std::filesystem::path& file);

// Downloads `source` into a temporary folder beside `file`, checks the SHA-1 and only then moves
// it into place. `progress` gets the fraction received (0 to 1). The failure's text, none on success.
// A requested `stop` ends the transfer early (a failure; the partial file goes with its folder).
std::optional<std::string> downloadModel(const ModelSource& source, const std::filesystem::path& file,
                                         const std::function<void(double)>& progress, std::stop_token stop = {});

}  // namespace qev
