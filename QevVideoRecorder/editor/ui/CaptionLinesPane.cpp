#include "CaptionLinesPane.h"
#include "ui/kit/ValueFormat.h"

#include "SecondaryText.h"
#include "EditorControls.h"
#include "FormatClock.h"
#include "editor/core/EditSession.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qev {

ScreenTimeButton::ScreenTimeButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(56, 32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void ScreenTimeButton::setTimes(double start, double duration, bool current) {
    start_ = formatClock(start);
    duration_ = printfText("%.1f с", duration);
    current_ = current;
    update();
}

void ScreenTimeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(monospaceFont(11, QFont::Medium));
    painter.setPen(current_ ? Theme::accent() : Theme::textSecondary());
    painter.drawText(QRectF(0, 0, width(), 15), Qt::AlignLeft | Qt::AlignVCenter, start_);
    painter.setFont(monospaceFont(10));
    painter.setPen(secondaryTextAt(0.7));
    painter.drawText(QRectF(0, 17, width(), 14), Qt::AlignLeft | Qt::AlignVCenter, duration_);
}

namespace {

QString wordsText(const CaptionGroup& group) {
    QStringList texts;
    for (const Word& word : group.words) texts << QString::fromStdString(word.text);
    return texts.join(u' ');
}

QString lineStyle(bool current) {
    return QStringLiteral(
               "QLineEdit { background: transparent; color: %1; border: none; font-size: 14px; "
               "font-weight: %2; }")
        .arg(cssColor(Theme::textPrimary()), current ? QStringLiteral("600") : QStringLiteral("400"));
}

}  // namespace

CaptionLinesPane::CaptionLinesPane(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    QWidget* content = scrollingContent(*this, Theme::bg(), scroll_);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(6);
    note_ = plainLabel(QString(), uiFont(12), Theme::textSecondary());
    note_->setContentsMargins(20, 20, 20, 20);
    column_->addWidget(note_);
    rowsBox_ = new QWidget;
    auto* rows = new QVBoxLayout(rowsBox_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    column_->addWidget(rowsBox_);
    column_->addStretch(1);
    scroll_->setWidget(content);
    scrollAnimation_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
    scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);

    links_.follow(&session_, &EditSession::projectChanged, [this] { projectChanged(); });
    links_.request(&session_.clock(), &EditClock::currentTimeChanged, [this] { showCurrent(); });
    links_.request(&session_.clock(), &EditClock::isPlayingChanged, [this] { showCurrent(); });
    links_.request(&session_, &EditSession::currentWordIndexChanged, [this] { follow(); });
}

void CaptionLinesPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (stale_) projectChanged();
}

void CaptionLinesPane::projectChanged() {
    // A hidden pane catches up when it is shown.
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    if (shownVersion_ == session_.textVersion()) {
        showCurrent();
        return;
    }
    shownVersion_ = session_.textVersion();
    const EditProject& project = session_.project();
    std::vector<CaptionGroup> groups = session_.captionGroups();
    QString shown = project.words.empty() ? QStringLiteral("-") : QStringLiteral("+");
    for (std::size_t i = 0; i < groups.size(); ++i) {
        shown += u'\n';
        for (const Word& word : groups[i].words) {
            shown += word.id.toString(QUuid::Id128) + QString::fromStdString(word.text) + QString::number(word.start) +
                     u'-' + QString::number(word.end) + (project.emphasized.contains(word.id) ? u'*' : u' ') +
                     (project.captionJoins.contains(word.id) ? u'&' : u' ');
        }
    }
    if (shown == shown_) {
        showCurrent();
        return;
    }
    shown_ = shown;
    rebuild(std::move(groups));
}

void CaptionLinesPane::rebuild(std::vector<CaptionGroup> groups) {
    const EditProject& project = session_.project();
    delete rowsBox_->layout();
    for (QWidget* child : rowsBox_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    rows_.clear();
    auto* layout = new QVBoxLayout(rowsBox_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    note_->setVisible(groups.empty());
    note_->setText(project.words.empty() ? QStringLiteral("Сначала распознай речь.")
                                         : QStringLiteral("Все слова вырезаны."));

    for (std::size_t i = 0; i < groups.size(); ++i) {
        CaptionLineRow row;
        row.group = groups[i];
        const CaptionGroup& group = row.group;
        const bool last = i + 1 == groups.size();
        row.card = new HighlightCard(10, rowsBox_);
        row.card->setFixedHeight(44);
        auto* line = new QHBoxLayout(row.card);
        line->setContentsMargins(12, 0, 12, 0);
        line->setSpacing(12);
        row.time = new ScreenTimeButton;
        line->addWidget(row.time);
        row.text = new QLineEdit;
        row.text->setFrame(false);
        row.text->setPlaceholderText(QString());
        const double start = group.start();
        row.text->setText(drafts_.contains(start) ? drafts_.value(start) : wordsText(group));
        line->addWidget(row.text, 1);
        if (auto keyword = group.keywordIndex()) {
            row.keyword =
                plainLabel(QString::fromStdString(group.words[*keyword].text), uiFont(10, QFont::DemiBold), Qt::black);
            row.keyword->setFixedHeight(18);
            row.keyword->setContentsMargins(6, 0, 6, 0);
            row.keyword->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 9px; color: black; }")
                                           .arg(cssColor(Theme::warning())));
            row.keyword->setToolTip(QStringLiteral("Ключевое слово этой строки"));
            line->addWidget(row.keyword);
        }
        row.keywordMenu = new SymbolButton(QStringLiteral("star"), QString(), uiFont(11), Theme::textSecondary());
        row.keywordMenu->setToolTip(QStringLiteral("Выбрать ключевое слово"));
        line->addWidget(row.keywordMenu);
        if (group.words.size() >= 2) {
            row.splitMenu =
                new SymbolButton(QStringLiteral("arrow.turn.down.left"), QString(), uiFont(11), Theme::textSecondary());
            row.splitMenu->setToolTip(QStringLiteral("Разбить строку"));
            line->addWidget(row.splitMenu);
        }
        if (!group.words.empty() && !last) {
            const bool joined = project.captionJoins.contains(group.words.back().id);
            row.join = new SymbolButton(joined ? QStringLiteral("link") : QStringLiteral("arrow.down.to.line"),
                                        QString(), uiFont(11), joined ? Theme::accent() : Theme::textSecondary());
            row.join->setToolTip(joined ? QStringLiteral("Склеено со следующей строкой — нажми, чтобы разъединить")
                                        : QStringLiteral("Склеить со следующей строкой"));
            line->addWidget(row.join);
        }
        layout->addWidget(row.card);

        connect(row.time, &QAbstractButton::clicked, row.card, [this, start] { session_.seek(start); });
        connect(row.text, &QLineEdit::textEdited, row.card,
                [this, start](const QString& text) { drafts_[start] = text; });
        connect(row.text, &QLineEdit::returnPressed, row.card, [this, i] { confirm(i); });
        connect(row.keywordMenu, &QAbstractButton::clicked, row.card, [this, i] {
            QMenu* menu = keywordMenu(i, this);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(rows_[i].keywordMenu->mapToGlobal(QPoint(0, rows_[i].keywordMenu->height())));
        });
        if (row.splitMenu) {
            connect(row.splitMenu, &QAbstractButton::clicked, row.card, [this, i] {
                QMenu* menu = splitMenu(i, this);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(rows_[i].splitMenu->mapToGlobal(QPoint(0, rows_[i].splitMenu->height())));
            });
        }
        if (row.join) connect(row.join, &QAbstractButton::clicked, row.card, [this, i] { join(i); });
        rows_.push_back(std::move(row));
    }
    showCurrent();
}

QMenu* CaptionLinesPane::keywordMenu(std::size_t row, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const CaptionGroup group = rows_[row].group;
    for (const Word& word : group.words) {
        const bool marked = session_.project().emphasized.contains(word.id);
        const QString title = (marked ? QStringLiteral("★ ") : QString()) + QString::fromStdString(word.text);
        menu->addAction(title, this, [this, id = word.id, marked] { session_.setEmphasis(id, !marked); });
    }
    return menu;
}

QMenu* CaptionLinesPane::splitMenu(std::size_t row, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const CaptionGroup group = rows_[row].group;
    for (std::size_t i = 0; i + 1 < group.words.size(); ++i) {
        const Word& word = group.words[i];
        menu->addAction(QStringLiteral("после «") + QString::fromStdString(word.text) + QStringLiteral("»"), this,
                        [this, id = word.id] { session_.setBreak(id, true); });
    }
    return menu;
}

void CaptionLinesPane::confirm(std::size_t row) {
    if (row >= rows_.size()) return;
    const CaptionGroup group = rows_[row].group;
    const double start = group.start();
    if (!drafts_.contains(start)) return;
    const QString draft = drafts_.take(start);
    session_.replaceText(group, draft.toStdString());
    // The field shows the screen's words as they are now (also when nothing changed).
    if (row < rows_.size() && rows_[row].group.start() == start) {
        for (const CaptionGroup& now : session_.captionGroups())
            if (now.start() == start) rows_[row].text->setText(wordsText(now));
    }
}

void CaptionLinesPane::join(std::size_t row) {
    const CaptionGroup group = rows_[row].group;
    if (group.words.empty()) return;
    const QUuid last = group.words.back().id;
    if (session_.project().captionJoins.contains(last)) {
        EditProject project = session_.project();
        project.captionJoins.erase(last);
        session_.setProject(project);
    } else {
        session_.mergeWithNext(group);
    }
}

void CaptionLinesPane::showCurrent() {
    const auto current = session_.currentGroup();
    for (CaptionLineRow& row : rows_) {
        const bool isCurrent = current && current->start() == row.group.start();
        row.card->setActive(isCurrent);
        const double duration = row.group.words.empty() ? 0 : row.group.words.back().end - row.group.start();
        row.time->setTimes(row.group.start(), duration, isCurrent);
        const QString style = lineStyle(isCurrent);
        if (row.text->styleSheet() != style) row.text->setStyleSheet(style);
    }
}

void CaptionLinesPane::follow() {
    if (!session_.clock().isPlaying()) return;
    const auto current = session_.currentGroup();
    if (!current) return;
    for (const CaptionLineRow& row : rows_) {
        if (row.group.start() != current->start()) continue;
        const QPoint at = row.card->mapTo(scroll_->widget(), QPoint(0, row.card->height() / 2));
        const int target =
            std::clamp(at.y() - scroll_->viewport()->height() / 2, 0, scroll_->verticalScrollBar()->maximum());
        scrollAnimation_->stop();
        scrollAnimation_->setDuration(Animations::duration(200));
        scrollAnimation_->setStartValue(scroll_->verticalScrollBar()->value());
        scrollAnimation_->setEndValue(target);
        if (scrollAnimation_->duration() == 0)
            scroll_->verticalScrollBar()->setValue(target);
        else
            scrollAnimation_->start();
        return;
    }
}

}  // namespace qev
