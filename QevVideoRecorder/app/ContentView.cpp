/*
 * Builds the main window's three columns in one zero-margin, zero-spacing horizontal row: a
 * fixed-width side frame, a 1 px divider, the stretching stage, another divider and a second side
 * frame. The side frames can later be swapped for real panels with replace, which keeps each one's
 * place in the row, and paintEvent fills the whole view with the background colour.
 */
#include "ContentView.h"

#include "ui/kit/ColorFill.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QPainter>

namespace qev {

namespace {

QWidget* emptyPanel(QWidget* parent) {
    auto* panel = new ColorFill(Theme::panel(), parent);
    panel->setFixedWidth(ContentView::kSidePanelWidth);
    return panel;
}

QWidget* divider(QWidget* parent) {
    auto* line = new ColorFill(Theme::border(), parent);
    line->setFixedWidth(1);
    return line;
}

}  // namespace

ContentView::ContentView(DisplayLayerRef programme, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sources_ = emptyPanel(this);
    stage_ = new StageView(std::move(programme), this);
    stage_->setMinimumWidth(kStageMinimumWidth);
    scenes_ = emptyPanel(this);
    row->addWidget(sources_);
    row->addWidget(divider(this));
    // Stretch 1 is the only non-zero stretch, so the stage takes all the width left over: at 1180
    // px it gets 1180 - 2*300 - 2 = 578 px.
    row->addWidget(stage_, 1);
    row->addWidget(divider(this));
    row->addWidget(scenes_);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
}

void ContentView::replace(QWidget*& slot, QWidget* panel) {
    if (!panel) return;
    // replaceWidget hands back the layout item that held the old panel, and that item is deleted
    // here. The null check above keeps a slot from ever becoming null.
    delete layout()->replaceWidget(slot, panel);
    // deleteLater instead of delete, so an old panel still handling one of its own events is
    // destroyed only once control is back in the event loop.
    slot->deleteLater();
    slot = panel;
}

void ContentView::setSourcesPanel(QWidget* panel) { replace(sources_, panel); }

void ContentView::setScenesPanel(QWidget* panel) { replace(scenes_, panel); }

void ContentView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::bg());
}

}  // namespace qev
