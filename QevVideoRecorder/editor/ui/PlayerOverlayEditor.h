#pragma once

#include "editor/core/CaptionStyle.h"
#include "editor/core/TitleClip.h"
#include "settings/NormPoint.h"
#include "ui/kit/Bindings.h"

#include <QRectF>
#include <QUuid>
#include <QWidget>

#include <optional>
#include <vector>

namespace qev {

class EditSession;

// The boxes the overlay draws, in the overlay's coordinates: where the caption lines sit for a
// style (an estimate from its fields), and where a title's text is drawn (its glyphs' bounds at
// the picture's size; an estimate for a title that draws nothing).
QRectF captionBoxRect(const CaptionStyle& style, const QRectF& video);
QRectF titleBoxRect(const TitleClip& clip, const QRectF& video);

// Lies over the preview picture and lets the user place what the picture shows: the caption box
// moves up and down (the style's position), each title on screen moves, and its corner handle
// sizes it. Each drag records the value it starts from when it begins and forgets it when it
// ends or its box goes, so no drag ever starts from another drag's value.
class PlayerOverlayEditor : public QWidget {
    Q_OBJECT
public:
    explicit PlayerOverlayEditor(EditSession& session, QWidget* parent = nullptr);

    void setVideoRect(const QRectF& rect);
    const QRectF& videoRect() const { return video_; }
    bool hovering() const { return hovering_; }
    const std::optional<NormPoint>& dragStartPos() const { return dragStartPos_; }
    const std::optional<double>& dragStartSize() const { return dragStartSize_; }

    struct Box {
        QString label;
        QRectF rect;
        std::optional<QUuid> title;  // none: the caption box
    };
    // The boxes shown now, back to front: the caption box first, then the titles in list order.
    std::vector<Box> boxes() const;
    // Where a title box's resize handle is drawn.
    static QRectF handleRect(const QRectF& box);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum class Kind { caption, move, resize };
    struct Drag {
        Kind kind;
        std::optional<QUuid> title;
        QPointF pressAt;
        bool started = false;
    };

    void refresh();
    void endDrag();
    bool targetShown(const Drag& drag) const;

    EditSession& session_;
    Bindings links_;
    QRectF video_;
    bool hovering_ = false;
    std::optional<NormPoint> dragStartPos_;
    std::optional<double> dragStartSize_;
    std::optional<Drag> drag_;
};

}  // namespace qev
