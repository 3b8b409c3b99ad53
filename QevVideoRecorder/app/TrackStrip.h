#pragma once

#ifndef Q_MOC_RUN
#include "pipeline/recording/RecordingSession.h"
#endif

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <optional>
#include <set>

class QScrollArea;

namespace qev {

class ElidedLabel;

// One track file a recording writes: its dot, icon and file name, lit when the track is
// planned and dimmed otherwise.
class TrackChip : public QWidget {
public:
    using Track = RecordingSession::Track;
    TrackChip(Track track, QWidget* parent = nullptr);

    Track track() const { return track_; }
    void setState(bool planned, bool recording);
    bool isPlanned() const { return planned_; }
    QColor dotColor() const;
    QColor foreground() const;
    QColor fill() const;
    QColor outline() const;
    QString fileName() const;
    QString iconName() const;
    // "Камера", "Экран" ...: the tooltip.
    QString helpText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Track track_;
    bool planned_ = false;
    bool recording_ = false;
};

// The row under the toolbar: a chip for each of the six track files, scrolling sideways
// without a scroll bar when the stage is narrow, and at the right edge the last finished
// recording's folder, which a click reveals.
class TrackStrip : public QWidget {
    Q_OBJECT
public:
    using Track = RecordingSession::Track;
    explicit TrackStrip(QWidget* parent = nullptr);

    void setState(const std::set<Track>& planned, bool recording);
    // The folder's name (its last path component); none hides the button. `stoppedOnError`:
    // the recording stopped on an error, so the folder is not marked as a good one.
    void setLastFolder(std::optional<QString> name, bool stoppedOnError = false);
    // The guests whose files of that recording did not arrive (the call ended without them):
    // the folder gets the warning sign and a line beside it names them, and says how many
    // `more` there are past the names a call keeps; empty hides the line. The line also names
    // the guests told to record it that recorded nothing of it (`nothing`); they leave the
    // folder as it is.
    void setMissingGuestFiles(const QStringList& guests, size_t more = 0, const QStringList& nothing = {});
    static QString missingGuestFilesText(const QStringList& guests, size_t more = 0);
    static QString recordedNothingText(const QStringList& guests);
    // The folder button's icon and colour: a check mark in the accent colour, or a warning sign.
    QString folderIconName() const;
    QColor folderColor() const;
    ElidedLabel* missingGuestFilesLine() const { return missing_; }

    TrackChip* chip(Track track) const { return chips_[size_t(track)]; }
    QAbstractButton* folderButton() const { return folder_; }
    QScrollArea* scrollArea() const { return scroll_; }

signals:
    void revealRequested();

private:
    std::array<TrackChip*, 6> chips_{};
    QScrollArea* scroll_;
    QAbstractButton* folder_;
    ElidedLabel* missing_;
    bool stoppedOnError_ = false;
    bool filesMissing_ = false;
};

}  // namespace qev
