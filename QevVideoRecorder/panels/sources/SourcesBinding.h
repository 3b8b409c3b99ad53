#pragma once

#include "SourcesPanel.h"

#include "ui/kit/Bindings.h"

#include "studio/Studio.h"

namespace qev {

// Ties the sources panel to the studio: the panel shows the studio's devices, modes, camera
// look, audio and screen settings, and every edit goes through the studio's setters, which
// apply it (a new mode, a new compositor configuration …). Main thread; lives no longer than
// the studio and the panel.
class SourcesBinding {
public:
    SourcesBinding(Studio& studio, SourcesPanel& panel);
    SourcesBinding(const SourcesBinding&) = delete;
    SourcesBinding& operator=(const SourcesBinding&) = delete;

    // The reset of the camera look: the default look, keeping the background choice and its
    // picture. Three assignments, each pushing the compositor configuration.
    static void resetLook(Studio& studio);

private:
    void bindCamera();
    void bindLook();
    void bindMicrophone();
    void bindScreen();
    void showQuality();

    Studio& studio_;
    SourcesPanel& panel_;
    Bindings links_;
};

}  // namespace qev
