#pragma once

#include "StageView.h"

#include <QWidget>

namespace qev {

// The main window's content: sources panel | stage | scenes panel, 1 px dividers between
// them, on the window background. The side panels keep their 300 px; the stage takes the
// rest and never less than 560 px.
class ContentView : public QWidget {
public:
    static constexpr int kMinimumWidth = 1180;
    static constexpr int kMinimumHeight = 720;
    static constexpr int kSidePanelWidth = 300;
    static constexpr int kStageMinimumWidth = 560;

    explicit ContentView(DisplayLayerRef programme, QWidget* parent = nullptr);

    // The panels come from their own parts of the program; until then the columns hold
    // empty frames of their width. The view takes ownership of what it is given.
    void setSourcesPanel(QWidget* panel);
    void setScenesPanel(QWidget* panel);

    QWidget* sourcesPanel() const { return sources_; }
    QWidget* scenesPanel() const { return scenes_; }
    StageView* stage() const { return stage_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void replace(QWidget*& slot, QWidget* panel);

    QWidget* sources_;
    QWidget* scenes_;
    StageView* stage_;
};

}  // namespace qev
