#pragma once

#include "platform/PixelBuffer.h"
#include "ui/kit/Bindings.h"

#include <QRectF>
#include <QWidget>

class QLabel;

namespace qev {

class CaptionLineBar;
class EditSession;
class PlayerOverlayEditor;
class TimelineStrip;

// Where a picture of width-over-height `aspect` lies when fitted whole into an area, centred;
// the whole area when the aspect or the area is empty.
QRectF fittedVideoRect(double aspect, QSizeF area);

// The preview picture, fitted whole into the widget with its aspect kept, bars around it, in a
// rounded frame. Shows the newest picture it was given.
class VideoView : public QWidget {
    Q_OBJECT
public:
    explicit VideoView(QWidget* parent = nullptr);
    void setFrame(PixelBufferRef frame);
    const PixelBufferRef& frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PixelBufferRef frame_;
};

// The round play button: pause while the preview plays.
class PlayButton : public QWidget {
    Q_OBJECT
public:
    explicit PlayButton(QWidget* parent = nullptr);
    void setPlaying(bool playing);
    bool playing() const { return playing_; }
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool playing_ = false;
};

// Play button, source time of the playhead over the whole length, the render note and the
// length after the cuts.
class TransportBar : public QWidget {
    Q_OBJECT
public:
    explicit TransportBar(EditSession& session, QWidget* parent = nullptr);
    PlayButton* playButton() const { return play_; }
    QLabel* timeLabel() const { return time_; }
    QWidget* previewNote() const { return note_; }
    QLabel* editNote() const { return edit_; }

private:
    void showTimes();
    EditSession& session_;
    Bindings links_;
    PlayButton* play_ = nullptr;
    QLabel* time_ = nullptr;
    QWidget* note_ = nullptr;
    QLabel* edit_ = nullptr;
};

// The edit note's text: kept length and cut length, or empty when at most 0.05 s is cut.
QString editNoteText(double duration, double kept);

// The upper half of the editor: the picture, the timeline strip, the transport bar and the
// caption line bar.
class PlayerPane : public QWidget {
    Q_OBJECT
public:
    explicit PlayerPane(EditSession& session, QWidget* parent = nullptr);
    VideoView* video() const { return video_; }
    TimelineStrip* strip() const { return strip_; }
    TransportBar* transport() const { return transport_; }
    CaptionLineBar* captionBar() const { return captions_; }
    PlayerOverlayEditor* overlay() const { return overlay_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeOverlay();

    EditSession& session_;
    Bindings links_;
    VideoView* video_ = nullptr;
    PlayerOverlayEditor* overlay_ = nullptr;
    TimelineStrip* strip_ = nullptr;
    TransportBar* transport_ = nullptr;
    CaptionLineBar* captions_ = nullptr;
};

}  // namespace qev
