#pragma once

#include "panels/scenes/ProfilesMenu.h"
#include "panels/scenes/ScenesBinding.h"
#include "panels/scenes/ScenesPanel.h"

#include "pipeline/image/ImageLibrary.h"
#include "studio/StudioFixture.h"
#include "ui/kit/KitTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include <memory>

namespace qev::test {

// Types `text` into `widget` key by key, as a keyboard with that layout would (QTest's own
// key clicks know only ASCII).
inline void typeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

// A headless studio (synthetic camera, microphone refused so no sound server is needed) with
// the scenes panel and the profiles menu bound to it.
struct ScenesRig : StudioRig {
    NoAnimations still;
    std::unique_ptr<ScenesPanel> panel;
    std::unique_ptr<ProfilesMenu> menu;
    std::unique_ptr<ScenesBinding> binding;

    void open() {
        buildGranted(Access{true, false});
        panel = std::make_unique<ScenesPanel>(FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::backgrounds()),
                                              FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::logos()));
        menu = std::make_unique<ProfilesMenu>();
        binding = std::make_unique<ScenesBinding>(*studio, *panel, menu.get());
    }

    ~ScenesRig() {
        binding.reset();
        menu.reset();
        panel.reset();
    }
};

}  // namespace qev::test
