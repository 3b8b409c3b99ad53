#pragma once

#include "editor/core/CaptionGroup.h"
#include "ui/kit/Bindings.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;

namespace qev {

class EditSession;

// The whole source length as a 22 px bar: cuts coloured by reason, titles as thin marks on the
// top edge, the playhead; a press or drag seeks. The widget reaches kOverhang px above and to
// the right of the bar, so that the title marks centred on its top edge and the playhead at the
// very end (left edge at the bar's right edge) are drawn whole. Main thread.
class TimelineStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 22;
    static constexpr int kOverhang = 2;
    explicit TimelineStrip(EditSession& session, QWidget* parent = nullptr);

    // The length the strip stands for: the duration, never less than 1 ms.
    double span() const;
    // The source time at a horizontal position (clamped to the strip).
    double timeAt(qreal x) const;
    // x of a source time.
    qreal xAt(double t) const;
    // The bar inside the widget.
    QRectF bar() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    EditSession& session_;
    Bindings links_;
};

// The caption screen under the playhead, retypable in place: Return hands the typed text to the
// session's word-text edit, but only for the screen it was typed for.
class CaptionLineBar : public QWidget {
    Q_OBJECT
public:
    explicit CaptionLineBar(EditSession& session, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QLabel* times() const { return times_; }
    const QString& draft() const { return draft_; }
    std::optional<double> editingGroupStart() const { return editingGroupStart_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showGroup();
    void typed(const QString& text);
    void commit();

    EditSession& session_;
    Bindings links_;
    QLineEdit* field_ = nullptr;
    QLabel* times_ = nullptr;
    QString draft_;
    std::optional<double> editingGroupStart_;
};

}  // namespace qev
