#pragma once

#include "ContentView.h"
#include "QuitOnSignals.h"
#include "SingleInstance.h"
#include "StageOverlayBinding.h"
#include "StartupActions.h"
#include "StudioBinding.h"

#include "panels/call/CallBinding.h"
#include "panels/scenes/ScenesBinding.h"
#include "panels/sources/SourcesBinding.h"

#include "studio/Studio.h"
#include "ui/kit/Bindings.h"

#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>

class QApplication;
class QMenuBar;

namespace qev {

// The application: its two windows and the long-lived objects they show. The one studio is
// made with the application and lives until it ends; the main window shows it. The editor
// window "Монтаж" (identifier "editor") opens on request, at most once, and closing a window
// ends nothing it shows (the editor lets go of the recording's files, and takes them up again
// when shown).
class QevVideoRecorderApp {
public:
    // `options` say what the studio is built from (tests give a synthetic camera); `startup`
    // what the first appearance of the main window does (the command line's call flags, the
    // update check).
    explicit QevVideoRecorderApp(Studio::Options options = {}, StartupActions::Options startup = {});
    ~QevVideoRecorderApp();
    QevVideoRecorderApp(const QevVideoRecorderApp&) = delete;
    QevVideoRecorderApp& operator=(const QevVideoRecorderApp&) = delete;

    // Main thread: stops a running recording and waits until its files are finished (at
    // most 30 s). The application calls it before it ends.
    void finishRecording();
    static constexpr int kFinishTimeoutMs = 30000;
    // Main thread: while guests of a hosted call still owe files, ends the call the way the
    // call panel does and waits for them (as long as the call's own wait lasts, and at most
    // the wait's limit), in a window that says so and ends the call without them on
    // "Завершить сейчас". A termination signal during the wait ends it the same way.
    // Otherwise it does nothing. The application calls it before it ends, after
    // finishRecording().
    void finishCall();
    // That window, while it waits.
    QMessageBox* guestFilesWait() const { return guestFilesWait_; }
    // The longest the quit waits for the guests' files: a guest that sends a little now and
    // then never holds the process (a logout, a shutdown) for longer. Its files resume in
    // the next call with this host.
    static constexpr std::chrono::milliseconds kGuestFilesWaitLimit = std::chrono::minutes(3);
    void setGuestFilesWaitLimit(std::chrono::milliseconds limit) { guestFilesWaitLimit_ = limit; }
    // A termination signal (SIGTERM, SIGINT, SIGHUP) came, main thread. The one that made the
    // application quit only does that; one that comes while it finishes (its recording, the
    // wait for the guests' files) ends the wait for the files at once, as "Завершить сейчас".
    void terminationSignal(int number);
    // Calls terminationSignal() for every signal `source` reports, until this ends.
    void followSignals(QuitOnSignals& source);

    // The dark look for every widget of the process, the ones Qt draws itself included.
    static void applyAppearance(QApplication& app);
    // Qt's own texts (file chooser, colour dialog, message-box buttons) in the language of the
    // system's locale, else in Russian like the rest of the program, from the system's Qt
    // translations. False when none could be loaded.
    static bool loadQtTranslations(QApplication& app, const QLocale& locale);

    Studio& studio() { return *studio_; }
    const std::filesystem::path& recordingsRoot() const { return studio_->recordingsRoot(); }
    // The studio's programme layer, which the stage shows: the compositor hands it every
    // programme frame.
    const DisplayLayerRef& programme() const { return studio_->displayLayer(); }

    // What the main window's appearance did and does (once per process).
    StartupActions& startup() { return *startup_; }

    // Makes (once) and shows the main window. Each time it is shown, the startup actions run
    // (they act only the first time).
    QWidget* showMainWindow();
    QWidget* mainWindow() const { return main_; }
    ContentView* contentView() const { return content_; }
    // The main window's menu bar: the program's menu with "О программе Qev Recorder" and,
    // directly below it, "Проверить обновления…", enabled while the updater can check.
    QMenuBar* menuBar() const { return menuBar_; }

    // Opens the window with that identifier ("editor"), or brings it forward when it is
    // already open. Unknown identifiers do nothing and give none.
    QWidget* openWindow(const QString& identifier);
    QWidget* editorWindow() const { return editor_; }

    // What a later start of the program handed over (SingleInstance): the main window comes
    // forward; a link is never joined at once but asked about first, showing where it leads.
    // Text that is no invitation link sets the call error. Main thread.
    void openFromOutside(const QString& message);
    // Later starts reach this studio through `instance` (openFromOutside) until the application
    // begins to quit; from then on they are told it is quitting, and wait to start anew.
    void answerLaterStarts(SingleInstance& instance);
    // The open question about a link from outside, if any.
    QMessageBox* joinConfirmation() const { return confirmation_; }
    // What a window manager's title bar takes beside a window's title (its icon and buttons):
    // the question is at least as wide as its title in bold and this.
    static constexpr int kTitleBarRoom = 120;

private:
    void addMenuBar();
    // The call's views in their places on the stage: the panel in the broadcast popover,
    // the waiting banner and the call controls on the preview card.
    void mountCallViews();

    std::unique_ptr<Studio> studio_;
    std::unique_ptr<StartupActions> startup_;
    std::unique_ptr<StudioBinding> binding_;
    std::unique_ptr<StageOverlayBinding> overlays_;
    std::unique_ptr<ScenesBinding> scenes_;
    std::unique_ptr<SourcesBinding> sources_;
    std::unique_ptr<CallBinding> calls_;
    std::unique_ptr<Bindings> menuLinks_;
    QPointer<QWidget> main_;
    ContentView* content_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPointer<QMessageBox> guestFilesWait_;
    std::chrono::milliseconds guestFilesWaitLimit_ = kGuestFilesWaitLimit;
    // The application has begun to end: a signal from now on ends the wait for the files.
    bool finishing_ = false;
    bool signalWhileFinishing_ = false;
    std::unique_ptr<QObject> signalLinks_;
    QPointer<QWidget> editor_;
    QPointer<SingleInstance> instance_;
    QMetaObject::Connection laterStarts_;
};

}  // namespace qev
