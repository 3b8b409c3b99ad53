#pragma once

#include "SceneKind.h"
#include "StudioSettings.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// A built-in, named starting point for the programme. Applying one edits a StudioSettings in
// place: it sets `scene` to `layout` and changes only the fields of its own look; devices,
// format, frame rate, screen target, system audio, call layout, programme quality and
// templateID are never touched (the studio records templateID itself).
struct SceneTemplate {
    std::string id;
    std::string title;     // shown in the scenes panel
    std::string subtitle;  // one line under the title
    SceneKind layout;
    std::function<void(StudioSettings&)> apply;

    // The eight templates in panel order (Ctrl+1 ... Ctrl+8). Built once; thread-safe.
    static const std::vector<SceneTemplate>& all();
    // The template with this id, or null.
    static const SceneTemplate* find(std::string_view id);
};

}  // namespace qev
