#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace qev {

// The capsule record button: a recording dot with a pulsing ring while recording, and the
// running time. A click or Ctrl+R emits clicked().
class RecordPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit RecordPill(QWidget* parent = nullptr);

    void setRecordingState(bool isRecording, bool isPaused);
    void setElapsed(double seconds);
    bool isRecording() const { return recording_; }
    bool isPaused() const { return paused_; }
    double elapsed() const { return elapsed_; }
    // "Записывать", "Пауза · 00:00:05" or "Стоп · 00:00:05".
    QString labelText() const;
    // The ring's phase: 0 small and opaque, 1 large and invisible; none while not recording.
    std::optional<qreal> ringPhase() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void restartPulse();

    bool recording_ = false;
    bool paused_ = false;
    double elapsed_ = 0;
    qreal phase_ = 0;
    QVariantAnimation* pulse_;
};

// The record pill as the stage toolbar uses it: a click asks to stop while recording and
// to start otherwise. It never pauses (the toolbar's pause button does). The studio feeds
// it its state and connects the two requests.
class RecordControl : public QWidget {
    Q_OBJECT
public:
    explicit RecordControl(QWidget* parent = nullptr);

    void setRecordingState(bool isRecording, bool isPaused);
    void setElapsed(double seconds);
    RecordPill* pill() const { return pill_; }

signals:
    void startRecordingRequested();
    void stopRecordingRequested();

private:
    RecordPill* pill_;
};

}  // namespace qev
