#pragma once

#include "EditJson.h"

#include <QUuid>

namespace qev {

// One removed span of source time. Cuts may overlap or lie past the media's end; the timeline
// copes with both.
struct Cut {
    // Who made the cut: the user deleting words, pause removal or filler removal.
    enum class Reason { manual, pause, filler };

    QUuid id = QUuid::createUuid();
    double start = 0;
    double end = 0;
    Reason reason = Reason::manual;

    Cut() = default;
    Cut(double start, double end, Reason reason, QUuid id = QUuid::createUuid())
        : id(id), start(start), end(end), reason(reason) {}

    // Start inclusive, end exclusive.
    bool contains(double t) const { return start <= t && t < end; }

    bool operator==(const Cut&) const = default;
};

template <>
struct EnumRawValues<Cut::Reason> {
    static constexpr std::array<std::string_view, 3> names{"manual", "pause", "filler"};
};

// {"id", "start", "end", "reason"}; every member is required.
void to_json(Json& json, const Cut& cut);
void from_json(const Json& json, Cut& cut);

}  // namespace qev
