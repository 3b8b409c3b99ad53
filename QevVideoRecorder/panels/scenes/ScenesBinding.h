#pragma once

#include "ProfilesMenu.h"
#include "ScenesPanel.h"

#include "studio/Studio.h"
#include "ui/kit/Bindings.h"
#include "ui/kit/FilePickerRow.h"

namespace qev {

// Ties the scenes panel and the profiles menu to the studio: every control shows a field of
// the studio's published looks and writes its edits through the studio's setters, which
// push the new configuration to the compositor and start the autosave. Main thread; lives
// no longer than the studio and the views.
class ScenesBinding {
public:
    static inline const QString kChooserMessage = QStringLiteral(
        "Картинка скопируется в библиотеку приложения и останется доступной, даже если оригинал переместить");

    // `menu` may be null (a window without the toolbar's menu).
    ScenesBinding(Studio& studio, ScenesPanel& panel, ProfilesMenu* menu = nullptr);
    ScenesBinding(const ScenesBinding&) = delete;
    ScenesBinding& operator=(const ScenesBinding&) = delete;

    // How the picture rows ask for a file (the toolkit's file dialog unless replaced).
    void setImageChooser(FilePickerRow::Chooser chooser) { chooser_ = std::move(chooser); }

private:
    void bindFrame();
    void bindParticipants();
    void bindBackground();
    void bindScreenLayer();
    void bindAvatar();
    void bindPlate();
    void bindLogo();
    void bindProgram();
    void bindProfiles(ProfilesMenu& menu);
    void bindCorner(CornerGrid* grid, OverlayKind kind, void (Studio::*changed)());

    Studio& studio_;
    ScenesPanel& panel_;
    FilePickerRow::Chooser chooser_;
    Bindings links_;
};

}  // namespace qev
