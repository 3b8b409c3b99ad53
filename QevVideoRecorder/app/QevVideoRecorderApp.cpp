#include "QevVideoRecorderApp.h"
#include "SingleInstance.h"

#include "editor/speech/SpeechEngines.h"
#include "editor/ui/EditorView.h"
#include "panels/call/CallControls.h"
#include "panels/call/CallTexts.h"
#include "panels/call/WaitingBanner.h"
#include "pipeline/image/ImageLibrary.h"
#include "panels/teleprompter/PrompterFloating.h"
#include "panels/teleprompter/PrompterSettingsSection.h"
#include "settings/NetLog.h"
#include "ui/kit/Popover.h"
#include "ui/kit/Theme.h"
#include "ui/kit/WindowPlacement.h"

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontMetrics>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QPalette>
#include <QShowEvent>
#include <QStyleFactory>
#include <QTranslator>

#include <functional>

namespace qev {

namespace {

// A top-level window whose content is one widget, on the window background. `shown` runs
// each time the window appears.
class Window : public QWidget {
public:
    explicit Window(QWidget* content, std::function<void()> shown = {}) : shown_(std::move(shown)) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, Theme::bg());
        setPalette(palette);
        setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(content);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // Spontaneous shows are the window manager restoring the window, not it appearing.
        if (shown_ && !event->spontaneous()) shown_();
    }

private:
    std::function<void()> shown_;
};

}  // namespace

QevVideoRecorderApp::QevVideoRecorderApp(Studio::Options options, StartupActions::Options startup)
    : studio_(std::make_unique<Studio>(std::move(options))),
      startup_(std::make_unique<StartupActions>(*studio_, std::move(startup))) {}

QevVideoRecorderApp::~QevVideoRecorderApp() {
    // Ending, whether or not the event loop was quit: later starts wait for this process.
    if (instance_) instance_->stopAnswering();
    QObject::disconnect(laterStarts_);
    finishing_ = true;
    finishRecording();
    finishCall();
    signalLinks_.reset();
    menuLinks_.reset();
    scenes_.reset();
    sources_.reset();
    calls_.reset();
    overlays_.reset();
    binding_.reset();
    delete editor_.data();
    delete main_.data();
    startup_.reset();
    studio_.reset();
}

void QevVideoRecorderApp::finishRecording() {
    if (!studio_->isRecording()) return;
    // Quitting mid-recording keeps what was recorded: the files are finished before the
    // studio and its sources go away. A stop already under way is waited for the same way:
    // the studio is recording until its files are finished. A recorder that never answers
    // does not hold the process forever, nor does another process's finish of one of its movies
    // (that movie is finished at a later start).
    studio_->endFinishWaits();
    if (studio_->recording()) studio_->stopRecording(Studio::FolderCompletion{});
    QElapsedTimer waited;
    waited.start();
    while (studio_->isRecording() && waited.elapsed() < kFinishTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    // The process ends with the movies still being written: each stops at its last whole
    // fragment, and the next start finishes it.
    if (studio_->isRecording()) studio_->abandonFinishes();
}

void QevVideoRecorderApp::followSignals(QuitOnSignals& source) {
    signalLinks_ = std::make_unique<QObject>();
    QObject::connect(&source, &QuitOnSignals::received, signalLinks_.get(),
                     [this](int number) { terminationSignal(number); });
}

void QevVideoRecorderApp::terminationSignal(int number) {
    if (guestFilesWait_) {
        NetLog::write("quit: signal " + std::to_string(number) + " ends the wait for the guests' files");
        // As "Завершить сейчас": the window's end ends the call without the rest.
        guestFilesWait_->reject();
    } else if (finishing_) {
        signalWhileFinishing_ = true;
    }
}

void QevVideoRecorderApp::finishCall() {
    CallState& call = studio_->call();
    auto host = std::dynamic_pointer_cast<HostSession>(call.session());
    if (call.role() != CallState::Role::host || !host) return;
    if (signalWhileFinishing_) {
        // Told again to end while the recording was being finished: nobody is waited for.
        NetLog::write("quit: a signal came while finishing; not waiting for the guests' files");
        studio_->endCall();
        if (call.role() == CallState::Role::host) studio_->endCall();
        return;
    }
    if (!call.ending()) {
        // Nobody owes files: the studio's own end, as it goes, says goodbye to the guests.
        host->publishFilesDue();
        if (host->guestsOwingFiles() == 0) return;
        studio_->endCall();
    }
    host.reset();
    if (call.role() != CallState::Role::host) return;
    NetLog::write("quit: waiting for the guests' files first");
    // The files finish here or, cut off, stay with their guests; the upload can't go on with a
    // host that has gone.
    QMessageBox box(QMessageBox::Information, QStringLiteral("Qev Recorder"),
                    QString::fromUtf8(Studio::kWaitingForGuestFiles), QMessageBox::NoButton);
    box.setTextFormat(Qt::PlainText);
    QPushButton* now = box.addButton(CallTexts::kEndNow, QMessageBox::RejectRole);
    box.setEscapeButton(now);
    // However the window goes (the button, Esc, its close button), the call ends without them.
    QObject::connect(&box, &QDialog::finished, &box, [this, &call] {
        if (call.role() == CallState::Role::host) studio_->endCall();
    });
    // Who is still sending, and how far each is. The names are the guests' own: escaped, in
    // a text that is rich text only for its line breaks.
    const auto showProgress = [&box, &call] {
        QStringList lines;
        for (const ParticipantInfo& guest : call.roster())
            if (!guest.isHost && guest.uploadProgress)
                lines << (QString::fromStdString(guest.name) + QStringLiteral(": ") +
                          CallTexts::receivingText(*guest.uploadProgress))
                             .toHtmlEscaped();
        box.setInformativeText(lines.isEmpty() ? QString()
                                               : QStringLiteral("<p>") + lines.join(QStringLiteral("<br>")) +
                                                     QStringLiteral("</p>"));
    };
    showProgress();
    QObject::connect(&call, &CallState::rosterChanged, &box, showProgress);
    guestFilesWait_ = &box;
    box.show();
    QElapsedTimer waited;
    waited.start();
    while (call.role() == CallState::Role::host) {
        if (waited.elapsed() >= guestFilesWaitLimit_.count() && box.isVisible()) {
            NetLog::write("quit: waited " + std::to_string(waited.elapsed() / 1000) +
                          " s for the guests' files; ending without the rest");
            box.reject();
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    }
    QObject::disconnect(&box, &QDialog::finished, nullptr, nullptr);
    box.hide();
    NetLog::write("quit: the call has ended");
}

void QevVideoRecorderApp::applyAppearance(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, Theme::bg());
    palette.setColor(QPalette::WindowText, Theme::textPrimary());
    palette.setColor(QPalette::Base, Theme::panel());
    palette.setColor(QPalette::AlternateBase, Theme::elevated());
    palette.setColor(QPalette::Text, Theme::textPrimary());
    palette.setColor(QPalette::PlaceholderText, Theme::textSecondary());
    palette.setColor(QPalette::Button, Theme::elevated());
    palette.setColor(QPalette::ButtonText, Theme::textPrimary());
    palette.setColor(QPalette::ToolTipBase, Theme::elevated());
    palette.setColor(QPalette::ToolTipText, Theme::textPrimary());
    palette.setColor(QPalette::Highlight, Theme::accent());
    palette.setColor(QPalette::HighlightedText, Theme::bg());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, Theme::textSecondary());
    palette.setColor(QPalette::Disabled, QPalette::Text, Theme::textSecondary());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, Theme::textSecondary());
    app.setPalette(palette);
}

bool QevVideoRecorderApp::loadQtTranslations(QApplication& app, const QLocale& locale) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(&app);
    // "qt" pulls in qtbase and the other modules' files the system has for that language.
    if (translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), folder) ||
        translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qt"), QStringLiteral("_"),
                         folder)) {
        QApplication::installTranslator(translator);
        return true;
    }
    delete translator;
    return false;
}

void QevVideoRecorderApp::mountCallViews() {
    StageToolbar* toolbar = content_->stage()->toolbar();
    auto* panel = new BroadcastPanel;
    // The panel keeps its own margins inside the popover's card.
    toolbar->broadcastPopover()->setPadding(0);
    toolbar->setBroadcastPanel(panel);
    // Each opening starts afresh: no half-typed link and no copied mark from before.
    QObject::connect(toolbar->broadcastPopover(), &Popover::closed, panel, [panel] {
        panel->joinField()->clear();
        panel->setCopied(false);
    });
    calls_ = std::make_unique<CallBinding>(*studio_, *panel);
    PreviewCard* card = content_->stage()->previewArea()->card();
    auto* banner = new WaitingBanner;
    card->setLayer(CardLayer::waitingBanner, banner);
    calls_->setWaitingBanner(banner);
    auto* controls = new CallControls;
    card->setLayer(CardLayer::callControls, controls);
    calls_->setCallControls(controls);
}

QWidget* QevVideoRecorderApp::showMainWindow() {
    if (!main_) {
        content_ = new ContentView(studio_->displayLayer());
        main_ = new Window(content_, [this] { startup_->mainWindowShown(); });
        main_->setWindowTitle(QStringLiteral("Qev Recorder"));
        main_->resize(1600, 900);
        QObject::connect(content_->stage()->toolbar(), &StageToolbar::editorRequested, main_,
                         [this] { openWindow(QStringLiteral("editor")); });
        binding_ = std::make_unique<StudioBinding>(*studio_, *content_);
        overlays_ = std::make_unique<StageOverlayBinding>(*studio_, *content_->stage());
        auto* scenes = new ScenesPanel(FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::backgrounds()),
                                       FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::logos()));
        auto* profiles = new ProfilesMenu;
        scenes->setTeleprompterSection(new PrompterSettingsSection(studio_->prompter()));
        content_->setScenesPanel(scenes);
        content_->stage()->toolbar()->setProfilesMenu(profiles);
        scenes_ = std::make_unique<ScenesBinding>(*studio_, *scenes, profiles);
        auto* sources = new SourcesPanel(FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::backgrounds()));
        content_->setSourcesPanel(sources);
        sources_ = std::make_unique<SourcesBinding>(*studio_, *sources);
        // The teleprompter floats over the whole preview area and follows its layout.
        PreviewArea* area = content_->stage()->previewArea();
        auto* prompter = new PrompterFloating(studio_->prompter());
        QObject::connect(area, &PreviewArea::layoutChanged, prompter, &PrompterFloating::setStage);
        area->setPrompterView(prompter);
        mountCallViews();
        addMenuBar();
        // Within the screen's free area, frame included, smaller than asked on a small screen.
        placeOnScreen(*main_);
    }
    main_->show();
    return main_;
}

void QevVideoRecorderApp::addMenuBar() {
    menuBar_ = new QMenuBar(main_);
    QMenu* program = menuBar_->addMenu(QStringLiteral("Qev Recorder"));
    QAction* about = program->addAction(QStringLiteral("О программе Qev Recorder"));
    QObject::connect(about, &QAction::triggered, main_, [this] {
        QMessageBox::about(main_, QStringLiteral("О программе Qev Recorder"),
                           QStringLiteral("Qev Recorder\nСтудия записи видео: камера, экран и гости звонка."));
    });
    // Package-managed installs have no backend: the item stays, disabled, so the menu looks
    // the same everywhere.
    QAction* check = program->addAction(QStringLiteral("Проверить обновления…"));
    check->setObjectName(QStringLiteral("checkForUpdates"));
    Updater& updater = startup_->updater();
    menuLinks_ = std::make_unique<Bindings>();
    menuLinks_->follow(&updater, &Updater::canCheckChanged,
                       [&updater, check] { check->setEnabled(updater.canCheck()); });
    menuLinks_->request(check, &QAction::triggered, [&updater] { updater.checkNow(); });
    main_->layout()->setMenuBar(menuBar_);
}

void QevVideoRecorderApp::openFromOutside(const QString& message) {
    QWidget* window = showMainWindow();
    window->raise();
    window->activateWindow();
    if (message.trimmed().isEmpty()) return;
    const std::optional<Invite> invite = Invite::parse(message.toStdString());
    if (!invite) {
        studio_->call().setError(std::string(Studio::kNotAnInvitation));
        // The call panel is in a closed popover: the stage's banner is what the user sees.
        studio_->setErrorMessage(std::string(Studio::kNotAnInvitation));
        return;
    }
    // A link from a browser or a chat is someone else's choice: it may point anywhere and
    // would end the running call. Only the newest one is asked about.
    if (confirmation_) confirmation_->deleteLater();
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Подключиться к эфиру?"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Подключиться к эфиру?"));
    QString details = QStringLiteral("Адрес: %1\nПорт: %2\nЧерез ретранслятор: %3")
                          .arg(QString::fromStdString(invite->host))
                          .arg(invite->port)
                          .arg(invite->relay ? QStringLiteral("да") : QStringLiteral("нет"));
    if (studio_->call().role() != CallState::Role::none)
        details += QStringLiteral("\n\nТекущий звонок будет завершён.");
    box->setInformativeText(details);
    // The host is whatever the link says: plain text only. Qt gives the informative label its
    // own format, auto-detected with links opened, unless the format is set after it exists.
    box->setTextFormat(Qt::PlainText);
    for (auto* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    // Qt sizes a message box by its texts, which here are narrower than the title bar needs:
    // the window manager would cut the title short.
    QFont titleFont = box->font();
    titleFont.setBold(true);
    if (auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
        text->setMinimumWidth(QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarRoom);
    QPushButton* join = box->addButton(QStringLiteral("Подключиться"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    box->setDefaultButton(join);
    QObject::connect(join, &QPushButton::clicked, box, [this, invite = *invite] {
        if (studio_->call().role() != CallState::Role::none) studio_->endCall();
        studio_->join(invite);
    });
    confirmation_ = box;
    box->open();
}

void QevVideoRecorderApp::answerLaterStarts(SingleInstance& instance) {
    QObject::disconnect(laterStarts_);
    instance_ = &instance;
    laterStarts_ = QObject::connect(&instance, &SingleInstance::received, &instance,
                                    [this](const QString& message) { openFromOutside(message); });
    // A window re-shown while the files of a recording are being finished would be torn down
    // with everything begun in it, and the start or the link that raised it would be lost.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::stopAnswering);
}

QWidget* QevVideoRecorderApp::openWindow(const QString& identifier) {
    if (identifier != QLatin1String("editor")) return nullptr;
    if (!editor_) {
        auto* content = new EditorWindow;
        // Transcription and export run the real engines; the session itself knows none.
        installEditJobs(content->session());
        editor_ = new Window(content);
        editor_->setObjectName(QStringLiteral("editor"));
        editor_->setWindowTitle(QStringLiteral("Монтаж"));
        editor_->resize(1200, 780);
        // On the studio's screen, inside its free area, frame included.
        placeOnScreen(*editor_, main_ ? main_->screen() : nullptr);
    }
    editor_->show();
    editor_->raise();
    editor_->activateWindow();
    return editor_;
}

}  // namespace qev
