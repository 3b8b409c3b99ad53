#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qev {

// A colour look as offered to the user: one of the built-in looks, or an imported `.cube` file
// whose id is "lut:" followed by the file's path. Looks are stored only through
// CameraEffects::filterID and filterLUTPath; this type has no JSON form.
struct ColorFilter {
    std::string id;
    std::string title;
    std::optional<std::string> lutPath;

    bool operator==(const ColorFilter&) const = default;

    // The twelve built-in looks in picker order, "none" first. Built once; thread-safe.
    static const std::vector<ColorFilter>& builtIn();
    // The look "none" ("Без фильтра").
    static const ColorFilter& none();
    // The imported look of a `.cube` file: id "lut:" + path, titled by the file name without
    // its extension.
    static ColorFilter imported(const std::string& path);
};

}  // namespace qev
