#include "ColorFilter.h"

namespace qev {

namespace {

// The last path component without its extension, as a file name is shown to the user:
// trailing slashes are ignored, and a leading dot does not start an extension.
std::string fileTitle(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

const std::vector<ColorFilter>& ColorFilter::builtIn() {
    static const std::vector<ColorFilter> looks{
        {"none", "Без фильтра", std::nullopt}, {"warm", "Тёплый", std::nullopt},     {"cool", "Холодный", std::nullopt},
        {"portrait", "Портрет", std::nullopt}, {"vivid", "Сочный", std::nullopt},    {"film", "Плёнка", std::nullopt},
        {"fade", "Матовый", std::nullopt},     {"tealorange", "Кино", std::nullopt}, {"mono", "Ч/Б", std::nullopt},
        {"noir", "Нуар", std::nullopt},        {"sepia", "Сепия", std::nullopt},     {"studio", "Студия", std::nullopt},
    };
    return looks;
}

const ColorFilter& ColorFilter::none() { return builtIn().front(); }

ColorFilter ColorFilter::imported(const std::string& path) { return ColorFilter{"lut:" + path, fileTitle(path), path}; }

}  // namespace qev
