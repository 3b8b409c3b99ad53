#pragma once

#include "platform/UserDefaults.h"
#include "studio/Teleprompter.h"
#include "support/TestSupport.h"
#include "ui/kit/Theme.h"

#include <QTest>

#include <memory>

namespace qev::test {

// A prompter on its own defaults file, so what it stores can be read back.
struct StoredPrompter {
    IsolatedPaths paths;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(paths.userDefaults());
    Prompter prompter{defaults};

    // The settings as stored now, read by a fresh defaults object from the file.
    PrompterSettings stored() const {
        UserDefaults again(defaults->file());
        return again.jsonValue(Prompter::storageKey).value().get<PrompterSettings>();
    }
};

// Types `text` into `widget` a key at a time, any alphabet (QTest::keyClicks knows only ASCII).
// Each key carries the code of its letter, as a keyboard sends it.
inline void typeText(QWidget* widget, const QString& text) {
    for (QChar ch : text) {
        const auto key = Qt::Key(ch.toUpper().unicode());
        QTest::sendKeyEvent(QTest::Press, widget, key, QString(ch), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, key, QString(ch), Qt::NoModifier);
    }
}

struct StillAnimations {
    StillAnimations() { Animations::setEnabled(false); }
    ~StillAnimations() { Animations::setEnabled(true); }
};

}  // namespace qev::test
