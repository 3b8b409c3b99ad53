#pragma once

#include "panels/call/BroadcastPanel.h"
#include "panels/call/CallBinding.h"
#include "panels/call/CallControls.h"
#include "panels/call/CallTexts.h"
#include "panels/call/HostView.h"
#include "panels/call/ParticipantRow.h"
#include "panels/call/WaitingBanner.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"

#include "studio/StudioFixture.h"
#include "ui/kit/KitTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QMenu>

#include <cstdlib>
#include <memory>

namespace qev::test {

// A headless studio (synthetic camera, no access asked) with the broadcast panel bound to
// it, as the stage's popover holds it.
struct CallRig {
    StudioRig rig;
    std::unique_ptr<BroadcastPanel> panel;
    std::unique_ptr<CallBinding> binding;
    std::unique_ptr<WaitingBanner> banner = std::make_unique<WaitingBanner>();
    std::unique_ptr<CallControls> controls = std::make_unique<CallControls>();

    explicit CallRig(const std::string& name = {}, std::optional<HostSession::DirectReach> directReach = std::nullopt) {
        rig.directReach = std::move(directReach);
        rig.build(std::nullopt);
        if (!name.empty()) rig.studio->call().setDisplayName(name);
        panel = std::make_unique<BroadcastPanel>();
        binding = std::make_unique<CallBinding>(*rig.studio, *panel);
        binding->setWaitingBanner(banner.get());
        binding->setCallControls(controls.get());
    }
    ~CallRig() {
        if (rig.studio->call().role() != CallState::Role::none) rig.studio->endCall();
        binding.reset();
        panel.reset();
    }
    Studio& studio() { return *rig.studio; }
    CallState& call() { return rig.studio->call(); }
    HostView& host() { return *panel->hostView(); }
};

// The entry of `menu` whose text is `text`, or none.
inline QAction* entry(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text) return action;
    return nullptr;
}

inline QStringList entryTexts(QMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// Writes a picture of `widget` into the test artefacts folder, when the run names one.
inline void saveArtefact(QWidget& widget, const char* file) {
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) return;
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(grabImage(widget).save(QDir(dir).filePath(file)));
}

}  // namespace qev::test
