#include "CaptionTextEditor.h"

#include "EditorControls.h"
#include "editor/core/EditSession.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace qev {

int captionLineCount(const QString& text) {
    // Counted in place: splitting a long transcript's text into strings cost every keystroke.
    int lines = 0;
    bool inLine = false;
    for (const QChar c : text) {
        if (c == u'\n') {
            inLine = false;
        } else if (!inLine) {
            inLine = true;
            ++lines;
        }
    }
    return lines;
}

CaptionTextEditor::CaptionTextEditor(EditSession& session, std::shared_ptr<EditScheduler> scheduler, QWidget* parent)
    : QWidget(parent), session_(session), writeSoon_(std::move(scheduler), writeDelay, writeCeiling, [this] {
          if (pending_) write();
      }) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::bg());
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 8, 16, 8);
    header->setSpacing(12);
    header->addWidget(
        wrappedLabel(QStringLiteral("Каждая строка — один экран. Enter — новый экран, Backspace в начале строки — "
                                    "склеить. Знак | между словами — перенос на следующий ряд внутри того же "
                                    "экрана."),
                     uiFont(11), Theme::textSecondary()),
        1);
    counter_ = plainLabel(QStringLiteral("Строк: 0"), monospaceFont(11), Theme::textSecondary());
    header->addWidget(counter_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    area_ = new QTextEdit;
    area_->setAcceptRichText(false);
    // The text's own undo would bring old text back as a new edit, with new words and times.
    area_->setUndoRedoEnabled(false);
    area_->installEventFilter(this);
    area_->setFrameShape(QFrame::NoFrame);
    area_->setFont(uiFont(16));
    area_->setStyleSheet(
        QStringLiteral(
            "QTextEdit { background: %1; color: %2; border: none; padding-left: 12px; padding-right: 12px; }")
            .arg(cssColor(Theme::bg()), cssColor(Theme::textPrimary())));
    column->addWidget(area_, 1);

    links_.request(area_->document(), &QTextDocument::contentsChange,
                   [this](int position, int removed, int added) { noteChange(position, removed, added); });
    links_.request(area_, &QTextEdit::textChanged, [this] { edited(); });
    links_.follow(&session_, &EditSession::projectChanged, [this] { projectChanged(); });
}

CaptionTextEditor::~CaptionTextEditor() {
    if (!pending_) return;
    write();
}

QString CaptionTextEditor::text() const { return area_->toPlainText(); }

std::optional<std::filesystem::path> CaptionTextEditor::openFolder() const {
    if (!session_.current()) return std::nullopt;
    return session_.current()->folder;
}

void CaptionTextEditor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    version_ = session_.textVersion();
    sync();
}

bool CaptionTextEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == area_ && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool undo = key->matches(QKeySequence::Undo), redo = key->matches(QKeySequence::Redo);
        if (undo || redo) {
            // Taken here rather than by the window's shortcut, so the typing is written first.
            event->accept();
            if (event->type() == QEvent::KeyPress) undoOrRedo(redo);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CaptionTextEditor::undoOrRedo(bool redo) {
    if (pending_) write();
    if (redo) {
        session_.redo();
    } else {
        session_.undo();
    }
}

void CaptionTextEditor::setShownText(const QString& text) {
    shown_ = text;
    // The cursor stays where it was (an undo puts text back around it), as far as the text goes.
    const int position = area_->textCursor().position();
    area_->setPlainText(text);
    QTextCursor at(area_->document());
    at.setPosition(std::min(position, int(text.size())));
    area_->setTextCursor(at);
    // 6 px between lines, also for the lines typed later (a new block takes its predecessor's format).
    QTextCursor cursor(area_->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(6, QTextBlockFormat::LineDistanceHeight);
    cursor.mergeBlockFormat(format);
    counter_->setText(QStringLiteral("Строк: %1").arg(captionLineCount(text)));
    // The area shows the session's text: the changes count from here.
    changed_.clear();
}

void CaptionTextEditor::noteChange(int position, int removed, int added) {
    // The document may count its closing character in a change of its end.
    const int length = area_->document()->characterCount() - 1;
    if (const int excess = position + added - length; excess > 0) {
        added -= excess;
        removed = std::max(0, removed - excess);
    }
    if (position < 0 || added < 0) return;
    // In the positions before this change, it replaced [position, end). The stretches it touches
    // become one with it: what they had added is shown text no more, what they had replaced is.
    const int end = position + removed;
    int first = position, last = end, theirAdded = 0, theirRemoved = 0;
    std::vector<CaptionTextRange> before, after;
    for (const CaptionTextRange& range : changed_) {
        if (range.position + range.added < position) {
            before.push_back(range);
        } else if (range.position > end) {
            after.push_back({range.position + added - removed, range.removed, range.added});
        } else {
            first = std::min(first, range.position);
            last = std::max(last, range.position + range.added);
            theirAdded += range.added;
            theirRemoved += range.removed;
        }
    }
    before.push_back({first, last - first - theirAdded + theirRemoved, last - first - removed + added});
    before.insert(before.end(), after.begin(), after.end());
    changed_ = std::move(before);
}

void CaptionTextEditor::edited() {
    const QString text = area_->toPlainText();
    if (text == shown_) return;  // a change of format only
    shown_ = text;
    counter_->setText(QStringLiteral("Строк: %1").arg(captionLineCount(text)));
    // Typed back to what was written last: a write still pending would bring back what is gone.
    if (text == lastApplied_) {
        cancelPending();
        return;
    }
    // Typed for another recording than the one the pending text was: that text goes.
    if (pending_ && pending_->folder != openFolder()) cancelPending();
    pending_ = PendingWrite{text, openFolder(), changed_};
    writeSoon_.poke();
}

void CaptionTextEditor::write() {
    const PendingWrite pending = *pending_;
    cancelPending();
    // Typed for another recording than the one open now: that text has no place here.
    if (pending.folder != openFolder() || !pending.folder) return;
    lastApplied_ = pending.text;
    const std::uint64_t before = session_.textVersion();
    session_.applyCaptionText(pending.text.toStdString(), pending.changed);
    // Taken: the session's text is now the one typed (or, read back in its own form, shown
    // below). Refused: the changes still count from the session's text.
    if (session_.textVersion() != before) changed_.clear();
    // The project may read the text back in its own form (a bar glued to a word gets its
    // space): the area shows that form, unless the change has already shown it. A text the
    // project refused stays as typed.
    if (session_.textVersion() != before && version_ != session_.textVersion()) {
        version_ = session_.textVersion();
        sync();
    }
}

void CaptionTextEditor::cancelPending() {
    writeSoon_.cancel();
    pending_.reset();
}

void CaptionTextEditor::sync() {
    const QString fromProject = QString::fromStdString(session_.captionText());
    if (fromProject == lastApplied_ || fromProject == area_->toPlainText()) return;
    // Newer words from the project replace the typed text; its pending write would bring the
    // old words back, so it goes too.
    cancelPending();
    setShownText(fromProject);
    lastApplied_ = fromProject;
}

void CaptionTextEditor::projectChanged() {
    // A hidden editor catches up when it is shown: laying out the text of a long transcript
    // would hold the window for nothing. A write still pending is settled now, though: newer
    // words must cancel it before it fires.
    if (!isVisible() && !pending_) return;
    if (version_ == session_.textVersion()) return;
    version_ = session_.textVersion();
    sync();
}

}  // namespace qev
