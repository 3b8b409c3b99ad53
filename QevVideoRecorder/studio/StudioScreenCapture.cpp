// Sharing a screen into a call: the target, the scene that shows it, and back.

#include "Studio.h"

namespace qev {

namespace {

const SceneTemplate* findTemplate(const std::string& id) {
    for (const SceneTemplate& t : SceneTemplate::all())
        if (t.id == id) return &t;
    return nullptr;
}

}  // namespace

void Studio::shareScreen(const ScreenTarget& target) {
    setSelectedScreenTargetID(target.id);
    if (scene_ != SceneKind::callStage) {
        if (const SceneTemplate* callStage = findTemplate("callstage")) applyTemplate(*callStage);
    }
    setScreenEnabled(true);
}

void Studio::stopSharingScreen() {
    setScreenEnabled(false);
    if (scene_ == SceneKind::callStage) {
        if (const SceneTemplate* call = findTemplate("call")) applyTemplate(*call);
    }
}

}  // namespace qev
