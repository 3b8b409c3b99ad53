#pragma once

#include "CaptionStyle.h"
#include "EditJson.h"

#include "settings/ColorRGB.h"
#include "settings/LowerThird.h"
#include "settings/NormPoint.h"

#include <QUuid>

#include <string>

namespace qev {

// A timed title on the picture, shown while start <= t < end (source seconds). The defaults are
// those of a new title; the creating operation sets the text and the times.
struct TitleClip {
    QUuid id = QUuid::createUuid();
    std::string text;
    double start = 0;
    double end = 0;
    bool behindPerson = true;  // the speaker stands in front of it
    std::string fontID = "rounded";
    LowerThird::Weight weight = LowerThird::Weight::bold;
    double fontSize = 0.28;  // relative to the frame; the editor keeps it within 0.05 to 0.8
    ColorRGB color{1, 1, 1};
    double opacity = 0.95;
    NormPoint position{0.5, 0.3};  // the title's centre
    CaptionStyle::Animation animation = CaptionStyle::Animation::pop;
    bool uppercase = true;

    TitleClip() = default;
    TitleClip(std::string text, double start, double end) : text(std::move(text)), start(start), end(end) {}

    bool operator==(const TitleClip&) const = default;
};

// All 13 members, each required when reading.
void to_json(Json& json, const TitleClip& title);
void from_json(const Json& json, TitleClip& title);

}  // namespace qev
