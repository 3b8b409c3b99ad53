/*
 * Builds the editor's main content: the recordings library on the left, a centre stack, and a
 * fixed tools column on the right. The centre stack switches between a hint to pick a recording, a
 * loading notice, and a splitter with the player over the bottom tabs. The EditSession's
 * currentChanged and loadingProjectChanged signals re-run showLayout, which picks the centre page
 * and shows or enables the tools. BottomTabs keeps four panes in a stacked layout whose tab
 * indices differ from the bar order. EditorWindow owns the player, the session and the view; it
 * saves the session when minimised and, when closed, closes it and reopens the same folder on the
 * next non-spontaneous show.
 */
#include "EditorView.h"

#include "CaptionLinesPane.h"
#include "CaptionTextEditor.h"
#include "EditToolsPanel.h"
#include "FileReveal.h"
#include "LibraryPanel.h"
#include "TitlesPane.h"
#include "PlayerPane.h"
#include "TranscriptPane.h"
#include "editor/core/EditSession.h"
#include "editor/media/MediaPreviewPlayer.h"
#include "editor/media/RecordingRepair.h"
#include "editor/media/SourceTracks.h"
#include "platform/Paths.h"
#include "ui/kit/Icons.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSplitter>
#include <QStackedLayout>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// A one-pixel line in the border colour: Vertical fixes the width to 1 to separate columns, and
// any other orientation fixes the height to 1.
QWidget* divider(Qt::Orientation orientation) {
    auto* line = new QWidget;
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::border());
    line->setPalette(palette);
    if (orientation == Qt::Vertical) {
        line->setFixedWidth(1);
    } else {
        line->setFixedHeight(1);
    }
    return line;
}

// Without autofill the palette's Window colour is never painted behind the widget.
void fill(QWidget* widget, const QColor& color) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
}

// The large symbol of the empty state.
class SymbolView : public QWidget {
public:
    // The size is square and fixed because the icon is painted across the whole rect.
    SymbolView(QString name, int size) : name_(std::move(name)) { setFixedSize(size, size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        Icons::paint(painter, name_, QRectF(rect()), Theme::textSecondary(), 0.75);
    }

private:
    QString name_;
};

// Two stretches, one above and one below, centre the symbol, title and help text vertically in the
// hint shown when no recording is open.
QWidget* makeEmptyState() {
    auto* empty = new QWidget;
    auto* column = new QVBoxLayout(empty);
    column->setSpacing(10);
    column->addStretch(1);
    column->addWidget(new SymbolView(QStringLiteral("scissors"), 40), 0, Qt::AlignHCenter);
    auto* title = plainLabel(QStringLiteral("Выбери запись слева"), uiFont(14, QFont::Medium), Theme::textPrimary());
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* help = plainLabel(QStringLiteral("Распознаем речь, и ты режешь видео, редактируя текст."), uiFont(12),
                            Theme::textSecondary());
    help->setAlignment(Qt::AlignCenter);
    column->addWidget(help);
    column->addStretch(1);
    return empty;
}

// Shown in place of the editing panes while a large project file is read.
QWidget* makeLoadingState() {
    auto* loading = new QWidget;
    auto* column = new QVBoxLayout(loading);
    column->setSpacing(10);
    column->addStretch(1);
    column->addWidget(new SymbolView(QStringLiteral("timer"), 40), 0, Qt::AlignHCenter);
    auto* title = plainLabel(QStringLiteral("Загружаем проект…"), uiFont(14, QFont::Medium), Theme::textPrimary());
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addStretch(1);
    return loading;
}

// Used by both sizeHint and paintEvent, so the measured width matches the drawn text.
QFont tabFont() { return uiFont(12, QFont::DemiBold); }

// A spin box holds an editable line, so it counts as a text field too; Space typed there stays
// input and does not toggle play.
bool isTextField(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget);
}

}  // namespace

// --- TabButton -----------------------------------------------------------------------------

TabButton::TabButton(QString title, QString icon, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), icon_(std::move(icon)) {
    setFixedHeight(28);
    // The width is measured once here, and the button does not resize afterwards.
    setFixedWidth(sizeHint().width());
    setCursor(Qt::PointingHandCursor);
}

QSize TabButton::sizeHint() const {
    const qreal text = QFontMetricsF(tabFont()).horizontalAdvance(title_);
    // The width adds left padding 12, the icon, a 6 px gap, the text and right padding 12. For
    // example, an icon of 14 and text 80.4 px wide give ceil(124.4) = 125.
    return {int(std::ceil(12 + Icons::sizeForFont(12) + 6 + text + 12)), 28};
}

void TabButton::setChosen(bool chosen) {
    // Skips the repaint when nothing changes.
    if (chosen_ == chosen) return;
    chosen_ = chosen;
    update();
}

void TabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (chosen_) painter.fillPath(continuousRoundedRect(rect(), 8), Theme::white(0.12));
    const QColor color = chosen_ ? Theme::textPrimary() : Theme::textSecondary();
    const qreal icon = Icons::sizeForFont(12);
    // The icon is centred vertically at x = 12, the left padding that sizeHint counts.
    Icons::paint(painter, icon_, QRectF(12, (height() - icon) / 2, icon, icon), color, 1.3);
    painter.setFont(tabFont());
    painter.setPen(color);
    // The text starts after the padding, the icon and the 6 px gap, the same offsets that sizeHint
    // sums.
    painter.drawText(QRectF(12 + icon + 6, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
}

void TabButton::mouseReleaseEvent(QMouseEvent* event) {
    // Fires only when the release lands inside the button, so dragging off before releasing
    // cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// --- BottomTabs ----------------------------------------------------------------------------

BottomTabs::BottomTabs(EditSession& session, QWidget* parent) : QWidget(parent) {
    setMinimumHeight(160);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget;
    fill(bar, Theme::panel());
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(4);
    struct Entry {
        const char* title;
        const char* icon;
        int index;
    };
    // The lines pane sits third in the bar but keeps index 3; titles are index 2.
    static constexpr Entry entries[] = {{"Текст · резать", "scissors", 0},
                                        {"Субтитры · как текст", "text.alignleft", 1},
                                        {"Субтитры · список", "captions.bubble", 3},
                                        {"Титры", "textformat.size.larger", 2}};
    // Position i is bar order, but the lambda captures the entry's tab index, so the third button
    // opens tab 3.
    for (std::size_t i = 0; i < 4; ++i) {
        const Entry& entry = entries[i];
        auto* button = new TabButton(QString::fromUtf8(entry.title), QString::fromUtf8(entry.icon));
        connect(button, &TabButton::clicked, this, [this, index = entry.index] { setTab(index); });
        buttons_[i] = button;
        row->addWidget(button);
    }
    row->addStretch(1);
    column->addWidget(bar);
    column->addWidget(divider(Qt::Horizontal));

    auto* host = new QWidget;
    stack_ = new QStackedLayout(host);
    transcript_ = new TranscriptPane(session);
    panes_[0] = transcript_;
    stack_->addWidget(transcript_);
    // Tabs 1–3 start as background-filled placeholders so the stack has a page for every index
    // until mount replaces them.
    for (int tab = 1; tab < 4; ++tab) {
        auto* empty = new QWidget;
        fill(empty, Theme::bg());
        panes_[std::size_t(tab)] = empty;
        stack_->addWidget(empty);
    }
    column->addWidget(host, 1);
    // Selects the initial tab 0 and highlights its button.
    showTab();
}

void BottomTabs::mount(int tab, QWidget* pane) {
    // Whatever sits at that index now, a placeholder or an earlier pane, is replaced in the same
    // stack position.
    QWidget* old = panes_[std::size_t(tab)];
    // The layout hands back the old widget's item: ours to delete, like the widget.
    delete stack_->replaceWidget(old, pane);
    delete old;
    panes_[std::size_t(tab)] = pane;
    // Re-applied so the new pane is hidden unless its tab is the one chosen.
    showTab();
}

void BottomTabs::setTab(int tab) {
    // No range check here: showTab shows the transcript for any value outside 1–3.
    tab_ = tab;
    showTab();
}

QWidget* BottomTabs::shownPane() const { return stack_->currentWidget(); }

void BottomTabs::showTab() {
    const int shown = (tab_ == 1 || tab_ == 2 || tab_ == 3) ? tab_ : 0;
    stack_->setCurrentWidget(panes_[std::size_t(shown)]);
    // A pane mounted in place of another is not hidden by the stack itself: only the shown one
    // may be visible, or a later pane lies over the transcript.
    for (QWidget* pane : panes_) {
        if (pane != panes_[std::size_t(shown)]) pane->hide();
    }
    // Maps bar position to tab index, the inverse of the entries table: position 2 holds tab 3,
    // and position 3 holds tab 2.
    static constexpr int indexOfButton[] = {0, 1, 3, 2};
    for (std::size_t i = 0; i < 4; ++i) buttons_[i]->setChosen(indexOfButton[i] == tab_);
}

// --- EditorView ----------------------------------------------------------------------------

EditorView::EditorView(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setMinimumSize(1200, 720);
    fill(this, Theme::bg());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    library_ = new LibraryPanel(session_);
    row->addWidget(library_);
    row->addWidget(divider(Qt::Vertical));

    auto* centre = new QWidget;
    // The pages are added as the empty hint, the loading notice, then the editing splitter;
    // showLayout selects them by widget, not by index.
    center_ = new QStackedLayout(centre);
    empty_ = makeEmptyState();
    center_->addWidget(empty_);
    loading_ = makeLoadingState();
    center_->addWidget(loading_);
    split_ = new QSplitter(Qt::Vertical);
    // Non-collapsible, so dragging the handle cannot shrink the player or the tabs to nothing.
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(5);
    player_ = new PlayerPane(session_);
    tabs_ = new BottomTabs(session_);
    split_->addWidget(player_);
    split_->addWidget(tabs_);
    // On resize the player takes the extra height while the tabs keep theirs; 520 and 240 set the
    // initial split.
    split_->setStretchFactor(0, 1);
    split_->setStretchFactor(1, 0);
    split_->setSizes({520, 240});
    center_->addWidget(split_);
    row->addWidget(centre, 1);

    // Kept as a member so showLayout can hide it together with the tools column.
    toolsDivider_ = divider(Qt::Vertical);
    row->addWidget(toolsDivider_);
    tools_ = new QWidget;
    tools_->setFixedWidth(300);
    fill(tools_, Theme::panel());
    auto* toolsLayout = new QVBoxLayout(tools_);
    toolsLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(tools_);

    // Mounted only after tabs_ exists; each tab setter replaces a placeholder.
    setToolsPanel(new EditToolsPanel(session_));
    tabs_->setCaptionTextPane(new CaptionTextEditor(session_));
    tabs_->setTitlesPane(new TitlesPane(session_));
    tabs_->setCaptionLinesPane(new CaptionLinesPane(session_));
    // Each transcriptionChanged pushes the session's transcribing flag, progress and status text
    // to the transcript pane.
    links_.follow(&session_, &EditSession::transcriptionChanged, [this] {
        tabs_->transcript()->setTranscriptionProgress(session_.isTranscribing(), session_.transcribeProgress(),
                                                      QString::fromStdString(session_.transcribeStatus()));
    });

    // The whole window: Space plays also when nothing in it has the focus yet.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // The window context makes it fire wherever the focus lies within this window.
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, &EditorView::spacePressed);

    links_.follow(&session_, &EditSession::currentChanged, [this] { showLayout(); });
    links_.follow(&session_, &EditSession::loadingProjectChanged, [this] { showLayout(); });
    // Rescans whenever the application becomes active, so recordings added while it was in the
    // background appear.
    links_.request(qApp, &QGuiApplication::applicationStateChanged, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) library_->rescan();
    });
}

void EditorView::setToolsPanel(QWidget* panel) {
    auto* layout = tools_->layout();
    // Takes and deletes every earlier panel and its layout item, so the column holds only the new
    // one.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->addWidget(panel);
}

bool EditorView::showsEditing() const { return center_->currentWidget() == split_; }

void EditorView::showLayout() {
    // Editing shows only with a chosen recording and no project load running. A load shows the
    // loading page even with no current recording; otherwise the empty hint shows.
    const bool open = session_.current().has_value() && !session_.isLoadingProject();
    center_->setCurrentWidget(open ? static_cast<QWidget*>(split_) : session_.isLoadingProject() ? loading_ : empty_);
    toolsDivider_->setVisible(open);
    tools_->setVisible(open);
    // The session takes no edits while the stored project loads; neither do its tools.
    const bool editable = !session_.isLoadingProject();
    tools_->setEnabled(editable);
    split_->setEnabled(editable);
}

void EditorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each show of the view lists the folder afresh.
    library_->rescan();
}

void EditorView::spacePressed() {
    // A text field takes its spaces as text; the shortcut only acts elsewhere.
    if (isTextField(QApplication::focusWidget())) return;
    // Without an open recording there is nothing to play.
    if (!session_.current()) return;
    session_.togglePlay();
}

// --- EditorWindow --------------------------------------------------------------------------

void loadMovieDuration(const std::filesystem::path& movie, const std::function<void(std::optional<double>)>& done) {
    std::string error;
    // Runs synchronously: done receives the duration, or nullopt when the source info cannot be
    // read.
    auto info = readSourceInfo(movie, &error);
    done(info ? std::optional<double>(info->duration) : std::nullopt);
}

EditorWindow::EditorWindow(QWidget* parent) : QWidget(parent) {
    // Shared, because the session is handed the same player.
    player_ = std::make_shared<MediaPreviewPlayer>();
    session_ = std::make_unique<EditSession>(Paths::recordingsRoot(), std::make_shared<QtEditScheduler>(),
                                             loadMovieDuration, player_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    session_->setFileRevealer(revealInFileManager);
    session_->setFolderRepair(interruptedFinishRepair());
    view_ = new EditorView(*session_);
    layout->addWidget(view_);
    // The guard turns null once the view is deleted, and frames arriving after that are dropped.
    QPointer<EditorView> view(view_);
    player_->setFrameHandler([view](const PixelBufferRef& pixels, double) {
        if (view) view->player()->video()->setFrame(pixels);
    });
}

EditorWindow::~EditorWindow() {
    // Cleared first so no frame reaches a view that is being torn down.
    player_->setFrameHandler({});
    // Nothing can be shown any more: what cannot be written is kept aside and logged.
    session_->saveBeforeClosing();
    delete unsavedNotice_;
    // The views hold the session: they go first, then the session, then the player it drives.
    delete view_;
    session_.reset();
    player_.reset();
}

void EditorWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restored from the dock or the taskbar: nothing was let go.
    if (event->spontaneous() || !reopen_) return;
    const std::filesystem::path folder = *reopen_;
    // Cleared before the lookup, so one show reopens at most once.
    reopen_.reset();
    // The view rescanned the library as it was shown: the folder is taken as it is now, and one
    // no longer there (its disk taken away) leaves the library to choose from.
    const auto& items = session_->recordings();
    const auto item =
        std::find_if(items.begin(), items.end(), [&](const RecordingItem& at) { return at.folder == folder; });
    // A folder the rescanned library no longer lists is not opened, leaving the empty hint.
    if (item != items.end()) session_->open(*item);
}

void EditorWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimised, the window keeps its recording; closed, it lets go of every file of it.
    std::optional<std::string> unsaved;
    // A spontaneous hide, such as minimising, only saves. Any other hide remembers the folder and
    // closes the session.
    if (event->spontaneous()) {
        unsaved = session_->saveBeforeClosing();
    } else {
        if (session_->current()) reopen_ = session_->current()->folder;
        unsaved = session_->close();
    }
    if (unsaved) {
        // The window is going: the box stands on its own.
        if (!unsavedNotice_) {
            unsavedNotice_ =
                new QMessageBox(QMessageBox::Warning, QStringLiteral("Монтаж"), QString(), QMessageBox::Ok);
            unsavedNotice_->setAttribute(Qt::WA_DeleteOnClose);
        }
        unsavedNotice_->setText(QString::fromStdString(*unsaved));
        unsavedNotice_->show();
    }
    // A closed window does not keep playing.
    if (session_->clock().isPlaying()) session_->togglePlay();
}

}  // namespace qev
