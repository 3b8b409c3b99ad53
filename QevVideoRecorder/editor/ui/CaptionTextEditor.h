#pragma once

#include "editor/core/EditScheduler.h"
#include "editor/core/EditSession.h"
#include "editor/core/Word.h"
#include "ui/kit/Bindings.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QTextDocument;

namespace qev {

class EditSession;

// The number of non-empty lines of a caption text (a line of spaces counts).
int captionLineCount(const QString& text);

// The "Субтитры · как текст" tab: the whole caption track as plain text, one line per screen,
// written back into the project half a second after the last keystroke, and at the latest a second
// after the first keystroke not yet written, so steady typing reaches the project too. A pending
// write belongs
// to the recording it was typed for and gives way to text the project brings (a transcription,
// a cut), so stale words never overwrite newer ones. Undo and redo in the text are the session's:
// a write still pending is made first, then the newest step of the session's history is taken
// back (or done again), so a caption change comes back with its words' identities and times.
// The text is a plain text area, which lays out only the lines in view: a long transcript has a
// hundred thousand lines. After a change of the project only the lines of the screens it made
// again are replaced.
class CaptionTextEditor : public QWidget {
    Q_OBJECT
public:
    static constexpr double writeDelay = 0.5;
    static constexpr double writeCeiling = 1.0;

    explicit CaptionTextEditor(EditSession& session,
                               std::shared_ptr<EditScheduler> scheduler = std::make_shared<QtEditScheduler>(),
                               QWidget* parent = nullptr);
    // A write still pending when the view goes is made at once, for the recording it was typed for.
    ~CaptionTextEditor() override;

    QPlainTextEdit* textArea() const { return area_; }
    QLabel* counter() const { return counter_; }
    QString text() const;
    const QString& lastApplied() const { return lastApplied_; }
    bool hasPendingWrite() const { return pending_.has_value(); }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingWrite {
        QString text;
        std::optional<std::filesystem::path> folder;
        std::vector<CaptionTextRange> changed;
    };

    void edited();
    // The document's report of a change: kept, merged with the stretches it touches, so that the
    // write tells the session where the text changed since it showed its own.
    // Takes the changes of a document the area shows.
    void watch(QTextDocument* document);
    void noteChange(int position, int removed, int added);
    void write();
    // Writes a pending text now, then undoes or redoes in the session.
    void undoOrRedo(bool redo);
    void cancelPending();
    void sync();
    void projectChanged();
    void setShownText(const QString& text);
    // The area shows the project's text, `fromProject`, in place of any typing.
    void showProjectText(const QString& fromProject);
    // Replaces the lines of the screens the last change made again, when the area shows the
    // version before it as it is; false, changing nothing, otherwise.
    bool showChange();
    // During a write of the area's own typing the session took: whether the area shows the
    // session's text, read in the lines of the screens the write made again (the whole text
    // costs a long transcript's every keystroke).
    bool showsOwnWrite();
    std::optional<std::filesystem::path> openFolder() const;

    EditSession& session_;
    Bindings links_;
    QPlainTextEdit* area_ = nullptr;
    QLabel* counter_ = nullptr;
    QString shown_;  // the area's text as last seen, so format-only changes are not edits
    // The session's text version whose caption text the area shows as it is; none while it holds
    // typing of its own.
    std::optional<std::uint64_t> shownVersion_;
    // The area is being set from the project: its changes are no edits.
    bool updating_ = false;
    QString lastApplied_;
    std::optional<PendingWrite> pending_;
    // The write being made: the session's text version it started from and where the typing
    // changed that version's text.
    struct Written {
        std::uint64_t version = 0;
        std::vector<CaptionTextRange> changed;
    };
    std::optional<Written> written_;
    CappedDebounce writeSoon_;
    // The stretches changed since the area last showed the session's text, in its positions now.
    std::vector<CaptionTextRange> changed_;
    // The session's text version at the last look: other changes (the engine, the language)
    // leave the caption text as it is.
    std::optional<std::uint64_t> version_;
};

}  // namespace qev
