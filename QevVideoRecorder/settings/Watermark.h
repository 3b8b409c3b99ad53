#pragma once

#include "JsonCoding.h"
#include "NormPoint.h"

#include <optional>
#include <string>

namespace qev {

// The logo: drawn only when enabled, a path is set and its picture loads. `size` is the logo's
// width as a fraction of the programme width; the height follows the picture.
struct Watermark {
    bool enabled = false;
    std::optional<std::string> imagePath;
    NormPoint position{0.85, 0.04};
    double size = 0.12;
    double opacity = 0.85;

    bool operator==(const Watermark&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
};

void to_json(Json& json, const Watermark& logo);
void from_json(const Json& json, Watermark& logo);

}  // namespace qev
