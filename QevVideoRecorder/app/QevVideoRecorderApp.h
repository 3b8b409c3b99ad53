#pragma once

#include "ContentView.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>

class QApplication;

namespace qev {

// The application: its two windows and the long-lived objects they show. The main window
// shows the studio; the editor window "Монтаж" (identifier "editor") opens on request,
// at most once, and closing a window ends nothing it shows.
class QevVideoRecorderApp {
public:
    QevVideoRecorderApp();
    ~QevVideoRecorderApp();
    QevVideoRecorderApp(const QevVideoRecorderApp&) = delete;
    QevVideoRecorderApp& operator=(const QevVideoRecorderApp&) = delete;

    // The dark look for every widget of the process, the ones Qt draws itself included.
    static void applyAppearance(QApplication& app);

    const std::filesystem::path& recordingsRoot() const { return recordingsRoot_; }
    // Where the studio's programme frames go; the stage shows them.
    const DisplayLayerRef& programme() const { return programme_; }

    // Makes (once) and shows the main window.
    QWidget* showMainWindow();
    QWidget* mainWindow() const { return main_; }
    ContentView* contentView() const { return content_; }

    // Opens the window with that identifier ("editor"), or brings it forward when it is
    // already open. Unknown identifiers do nothing and give none.
    QWidget* openWindow(const QString& identifier);
    QWidget* editorWindow() const { return editor_; }

private:
    std::filesystem::path recordingsRoot_;
    DisplayLayerRef programme_;
    QPointer<QWidget> main_;
    ContentView* content_ = nullptr;
    QPointer<QWidget> editor_;
};

}  // namespace qev
