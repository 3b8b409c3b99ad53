#include "CaptionTextEditor.h"

#include "EditorControls.h"
#include "editor/core/EditSession.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QByteArray>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextBlock>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopedValueRollback>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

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

    area_ = new QPlainTextEdit;
    // The text's own undo would bring old text back as a new edit, with new words and times.
    area_->setUndoRedoEnabled(false);
    area_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area_->installEventFilter(this);
    area_->setFrameShape(QFrame::NoFrame);
    area_->setFont(uiFont(16));
    area_->setStyleSheet(
        QStringLiteral(
            "QPlainTextEdit { background: %1; color: %2; border: none; padding-left: 12px; padding-right: 12px; }")
            .arg(cssColor(Theme::bg()), cssColor(Theme::textPrimary())));
    column->addWidget(area_, 1);

    watch(area_->document());
    links_.request(area_, &QPlainTextEdit::textChanged, [this] { edited(); });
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
    // A new document takes the whole text in one insertion before the area lays out any of it:
    // setting the text of the shown document and then a format over every line held the window
    // for many seconds at 620,000 words.
    auto* document = new QTextDocument(area_);
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    document->setDefaultFont(area_->font());
    // The text's own undo would bring old text back as a new edit, with new words and times.
    document->setUndoRedoEnabled(false);
    QTextCursor(document).insertText(text);
    const QPointer<QTextDocument> old = area_->document();
    {
        const QScopedValueRollback quiet(updating_, true);
        area_->setDocument(document);
    }
    if (old && old != document) delete old.data();
    watch(document);
    QTextCursor at(document);
    at.setPosition(std::min(position, int(text.size())));
    area_->setTextCursor(at);
    counter_->setText(QStringLiteral("Строк: %1").arg(captionLineCount(text)));
    // The area shows the session's text: the changes count from here.
    changed_.clear();
}

void CaptionTextEditor::watch(QTextDocument* document) {
    links_.request(document, &QTextDocument::contentsChange,
                   [this](int position, int removed, int added) { noteChange(position, removed, added); });
}

void CaptionTextEditor::noteChange(int position, int removed, int added) {
    // The area set from the project is no change of the user's.
    if (updating_) return;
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

bool CaptionTextEditor::showChange() {
    if (pending_ || !shownVersion_) return false;
    const EditSession::ScreenChange change = session_.screenChange();
    if (change.version != session_.textVersion() || change.version != *shownVersion_ + 1) return false;
    const auto groups = session_.sharedCaptionGroups();
    ScreenStretch s = change.stretch;
    const std::size_t newCount = groups->size(), oldCount = newCount - (s.newEnd - s.first) + (s.oldEnd - s.first);
    QTextDocument* document = area_->document();
    // No screens are an empty text of one empty line; the area shows one line per screen else.
    if (oldCount == 0 || newCount == 0 || std::size_t(document->blockCount()) != oldCount) return false;
    const auto block = [&](std::size_t i) { return document->findBlockByNumber(int(i)); };
    const auto line = [&](std::size_t i) { return QString::fromStdString(session_.captionLine((*groups)[i])); };
    // Screens made again as they were keep their lines.
    while (s.first < s.oldEnd && s.first < s.newEnd && block(s.first).text() == line(s.first)) ++s.first;
    while (s.oldEnd > s.first && s.newEnd > s.first && block(s.oldEnd - 1).text() == line(s.newEnd - 1)) {
        --s.oldEnd;
        --s.newEnd;
    }
    QString lines;
    for (std::size_t i = s.first; i < s.newEnd; ++i) {
        if (i > s.first) lines += u'\n';
        lines += line(i);
    }
    const auto endOf = [&](std::size_t i) {
        const QTextBlock b = block(i);
        return b.position() + b.length() - 1;
    };
    // The stretch of the text replaced, and the lines that take its place.
    int from = 0, to = 0;
    if (s.oldEnd > s.first && s.newEnd > s.first) {
        from = block(s.first).position();
        to = endOf(s.oldEnd - 1);
    } else if (s.newEnd > s.first) {
        if (s.first < oldCount) {
            from = to = block(s.first).position();
            lines += u'\n';
        } else {
            from = to = endOf(oldCount - 1);
            lines.prepend(u'\n');
        }
    } else if (s.oldEnd > s.first) {
        // Some screen stays, so lines go either before one that stays or after one.
        if (s.oldEnd < oldCount) {
            from = block(s.first).position();
            to = block(s.oldEnd).position();
        } else {
            from = endOf(s.first - 1);
            to = endOf(oldCount - 1);
        }
    }
    if (from != to || !lines.isEmpty()) {
        const QScopedValueRollback quiet(updating_, true);
        QTextCursor cursor(document);
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        cursor.insertText(lines);
    }
    shown_.replace(from, to - from, lines);
    lastApplied_ = shown_;
    shownVersion_ = change.version;
    // The area shows the session's text: the changes count from here.
    changed_.clear();
    counter_->setText(QStringLiteral("Строк: %1").arg(newCount));
    return true;
}

bool CaptionTextEditor::showsOwnWrite() {
    if (!written_ || written_->changed.empty() || pending_) return false;
    const EditSession::ScreenChange change = session_.screenChange();
    if (change.version != session_.textVersion() || change.version != written_->version + 1) return false;
    const auto groups = session_.sharedCaptionGroups();
    const ScreenStretch& s = change.stretch;
    QTextDocument* document = area_->document();
    if (groups->empty() || s.newEnd <= s.first || std::size_t(document->blockCount()) != groups->size()) return false;
    // The typing reached only the lines of the screens made again: the lines around them are
    // those of the version before, which the change left as they were.
    const QTextBlock last = document->findBlockByNumber(int(s.newEnd - 1));
    const int from = document->findBlockByNumber(int(s.first)).position(), to = last.position() + last.length() - 1;
    for (const CaptionTextRange& range : written_->changed)
        if (range.position < from || range.position + range.added > to) return false;
    QTextBlock block = document->findBlockByNumber(int(s.first));
    for (std::size_t i = s.first; i < s.newEnd; ++i, block = block.next())
        if (block.text() != QString::fromStdString(session_.captionLine((*groups)[i]))) return false;
    lastApplied_ = shown_;
    shownVersion_ = change.version;
    changed_.clear();
    return true;
}

void CaptionTextEditor::edited() {
    if (updating_) return;
    const QString text = area_->toPlainText();
    if (text == shown_) return;  // a change of format only
    shown_ = text;
    shownVersion_.reset();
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
    const QScopedValueRollback writing(written_, std::optional<Written>(Written{before, pending.changed}));
    // Read in place: a long transcript's text copied once more into a string cost every write.
    const QByteArray utf8 = pending.text.toUtf8();
    if (!session_.applyCaptionText(std::string_view(utf8.constData(), std::size_t(utf8.size())), pending.changed)) {
        // The project has no words to take the text: the area shows what the project holds
        // again, and the session says why.
        showProjectText(QString::fromStdString(session_.captionText()));
        return;
    }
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
    // After a cut or an undo only the lines of the screens it made again change.
    if (showChange()) return;
    // After a write of its own typing, only the lines of the screens the write made again.
    if (showsOwnWrite()) return;
    const QString fromProject = QString::fromStdString(session_.captionText());
    if (fromProject == shown_ && !pending_) {
        shownVersion_ = session_.textVersion();
        changed_.clear();
    }
    if (fromProject == lastApplied_ || fromProject == shown_) return;
    // Newer words from the project replace the typed text; its pending write would bring the
    // old words back, so it goes too.
    showProjectText(fromProject);
}

void CaptionTextEditor::showProjectText(const QString& fromProject) {
    cancelPending();
    setShownText(fromProject);
    lastApplied_ = fromProject;
    shownVersion_ = session_.textVersion();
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
