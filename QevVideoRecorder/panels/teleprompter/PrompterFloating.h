#pragma once

#include "PrompterGeometry.h"

#include "ui/kit/Bindings.h"
#include "ui/kit/SoftShadow.h"

#include <QPointer>
#include <QPointF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

namespace qev {

class Prompter;
class PrompterPanel;

// A strip or corner of the floating teleprompter that the user drags. It reports the
// drag's travel in the stage's coordinates once it has passed its threshold, then its end.
class PrompterDragArea : public QWidget {
public:
    using Moved = std::function<void(const QPointF& translation)>;
    using Ended = std::function<void()>;
    PrompterDragArea(qreal threshold, Qt::CursorShape cursor, Moved moved, Ended ended, QWidget* parent = nullptr);
    // Draws the grip's icon when set.
    void setIcon(const QString& icon) { icon_ = icon; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    qreal threshold_;
    Moved moved_;
    Ended ended_;
    QString icon_;
    std::optional<QPointF> pressed_;  // global position of the press
    bool dragging_ = false;
};

// The teleprompter over the stage: the panel at the size and place stored in the settings,
// dragged by its top strip, sized by the grip in its lower right corner, and fitted into the
// band above the picture each time it is shown until the user places it. The stage gives it
// its size and the picture's height (setStage) and shows or hides it. The widget reaches past
// the panel by the room its shadow needs; presses there go to whatever lies beneath.
class PrompterFloating : public QWidget {
    Q_OBJECT
public:
    explicit PrompterFloating(Prompter& prompter, QWidget* parent = nullptr);

    // The stage area's size and the height of the picture centred in it.
    void setStage(const QSizeF& stage, qreal videoHeight);
    QSizeF stage() const { return stage_; }
    // The place and size from the settings, for a window not yet laid out as well.
    QRectF panelRect() const;
    // Where the panel is, in the stage's coordinates.
    QRect panelGeometry() const;
    // The room around the panel for its shadow.
    QMargins shadowMargins() const { return shadow_.margins(); }

    PrompterPanel* panel() const { return panel_; }
    QWidget* dragHandle() const { return handle_; }
    QWidget* resizeGrip() const { return grip_; }

    // The drags as the user makes them, in the stage's coordinates from where each began.
    void dragHandleBy(const QPointF& translation);
    void resizeBy(const QPointF& translation);
    void endDrag();
    void endResize();
    // Fits the panel above the picture unless the user has placed it.
    void fitAboveVideoIfUntouched();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place();
    // A mouse event on the shadow, handed to the widget under it; false when it is on the panel.
    bool passThrough(QEvent* event);

    Prompter& prompter_;
    QSizeF stage_;
    qreal videoHeight_ = 0;
    std::optional<NormPoint> dragStart_;
    std::optional<prompter_geometry::PanelSize> resizeStart_;
    PrompterPanel* panel_;
    PrompterDragArea* handle_;
    PrompterDragArea* grip_;
    bool wasVisible_ = false;
    SoftShadow shadow_;
    QPointer<QWidget> pressedBeneath_;  // takes the rest of a press that began on the shadow
    Bindings links_;
};

}  // namespace qev
