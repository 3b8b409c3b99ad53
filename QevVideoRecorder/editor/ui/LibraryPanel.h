#pragma once

#include "editor/core/RecordingItem.h"
#include "ui/kit/Bindings.h"

#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace qev {

class EditSession;

// The name a recording folder is listed under: its last path component with every "_" read as
// a space.
QString recordingTitle(const RecordingItem& item);

// One recording of the library as a card: the folder's name, its media files and a scissors mark
// when it has a project; outlined in the accent colour while it is the open recording.
class RecordingRow : public QWidget {
    Q_OBJECT
public:
    explicit RecordingRow(RecordingItem item, QWidget* parent = nullptr);
    const RecordingItem& item() const { return item_; }
    void setOpen(bool open);
    bool isOpen() const { return open_; }
    QSize sizeHint() const override;
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    RecordingItem item_;
    bool open_ = false;
};

// The recordings library on the left of the editor: "ЗАПИСИ", a rescan button and a row per
// recording in the session's order. A click opens the row's recording (again, when it is open).
class LibraryPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 260;
    explicit LibraryPanel(EditSession& session, QWidget* parent = nullptr);

    // Lists the recordings root afresh into the session.
    void rescan();
    std::vector<RecordingRow*> rows() const;
    QWidget* rescanButton() const { return rescan_; }

private:
    void showRows();
    void showOpen();

    EditSession& session_;
    Bindings links_;
    QWidget* rescan_ = nullptr;
    QVBoxLayout* list_ = nullptr;
};

}  // namespace qev
