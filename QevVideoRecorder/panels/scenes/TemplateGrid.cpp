/*
 * Draws the scene-template cards and lays them out as a two-column grid. TemplateGrid builds one
 * TemplateCard per entry of SceneTemplate::all(), in list order. It turns each card's click into
 * templateChosen with that card's id, and passes thumbnails, the avatar style and the highlight on
 * to every card. A card paints its live thumbnail first, then a caption block at the bottom, then
 * its outline and its shortcut badge. caption() works the wrapping out again from the current
 * width on every call, so the lines follow resizes and no cached layout can go stale.
 */
#include "TemplateGrid.h"

#include "SceneSchematic.h"

#include "settings/SceneTemplate.h"
#include "ui/kit/Theme.h"

#include <QGridLayout>
#include <QLinearGradient>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

namespace qev {

TemplateCard::TemplateCard(int index, QString id, QString title, QString subtitle, SceneKind layout, QWidget* parent)
    : QAbstractButton(parent),
      index_(index),
      id_(std::move(id)),
      title_(std::move(title)),
      subtitle_(std::move(subtitle)),
      layout_(layout) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // Clicking a card leaves keyboard focus where it was; the keyboard reaches the cards through
    // their shortcuts.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(title_);
    // Only indices 0–8 get a shortcut, because Key_1 + index passes Key_9 from the tenth card on.
    // For example, index 2 gets Ctrl+3 and the tooltip "title (Ctrl+3)".
    if (index_ < 9) {
        setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + index_)));
        setToolTip(title_ + QStringLiteral(" (") + badge() + QLatin1Char(')'));
    }
}

QString TemplateCard::badge() const { return index_ < 9 ? QStringLiteral("Ctrl+%1").arg(index_ + 1) : QString(); }

void TemplateCard::setImage(const QImage& image) {
    // An image with the same cache key as the current one is taken as unchanged, so passing the
    // same thumbnail again causes no repaint.
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    update();
}

void TemplateCard::setAvatar(const AvatarStyle& avatar) {
    if (avatar == avatar_) return;
    avatar_ = avatar;
    // The style is always stored, but a repaint is requested only while no image is set. With an
    // image, the new style takes effect at the next repaint that has some other cause.
    if (image_.isNull()) update();
}

void TemplateCard::setHighlighted(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    update();
}

namespace {

// `text` broken into lines at word boundaries to fit `width`.
QStringList wrapped(const QString& text, const QFont& font, qreal width) {
    QStringList lines;
    // Empty text or a non-positive width yields no lines, so that part adds no line height to the
    // caption.
    if (text.isEmpty() || width <= 0) return lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    // Each QTextLine takes as much text as fits the width. The loop ends when createLine returns
    // an invalid line because the text is used up. trimmed() drops the space left at each break.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

}  // namespace

TemplateCard::Caption TemplateCard::caption() const {
    const QFont titleFont = uiFont(12, QFont::DemiBold), subtitleFont = uiFont(9);
    const QFontMetricsF titleMetrics(titleFont), subtitleMetrics(subtitleFont);
    // The 8 px on each side matches the x of 8 where paintEvent draws the text.
    const qreal textWidth = width() - 16;
    // The card is narrow for the system font: a title or a description that does not fit
    // on one line takes another rather than losing its end.
    Caption made;
    made.title = wrapped(title_, titleFont, textWidth);
    made.subtitle = wrapped(subtitle_, subtitleFont, textWidth);
    // The height is 8 of padding, plus the title lines, plus a 1 px gap, plus the subtitle lines,
    // plus 8. For example, one title line with spacing 16 and two subtitle lines with spacing 12
    // give 8+16+1+24+8 = 57.
    made.height = 8 + titleMetrics.lineSpacing() * made.title.size() + 1 +
                  subtitleMetrics.lineSpacing() * made.subtitle.size() + 8;
    return made;
}

QStringList TemplateCard::titleLines() const { return caption().title; }

QStringList TemplateCard::subtitleLines() const { return caption().subtitle; }

qreal TemplateCard::captionHeight() const { return caption().height; }

void TemplateCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = rect();
    // The outline is inset by 0.75, half of the 1.5 px pen, so the whole stroke stays inside the
    // widget.
    const QPainterPath outline = continuousRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), 10);

    painter.save();
    // The clip keeps the thumbnail and the fade inside the rounded corners. restore() lifts it
    // before the outline is drawn.
    painter.setClipPath(continuousRoundedRect(card, 10));
    paintLiveThumbnail(painter, card, image_, layout_, avatar_);

    // Caption: the title and the subtitle at the bottom-left over a fade to black.
    const Caption lines = caption();
    const QFont titleFont = uiFont(12, QFont::DemiBold);
    const QFont subtitleFont = uiFont(9);
    const QFontMetricsF titleMetrics(titleFont), subtitleMetrics(subtitleFont);
    // The block is anchored to the card's bottom edge. A caption taller than the card starts above
    // its top, and the clip cuts that part off.
    const QRectF block(0, card.height() - lines.height, card.width(), lines.height);
    QLinearGradient fade(block.topLeft(), block.bottomLeft());
    fade.setColorAt(0, Qt::transparent);
    fade.setColorAt(1, Theme::black(0.75));
    painter.fillRect(block, fade);
    painter.setFont(titleFont);
    painter.setPen(Qt::white);
    // The first title baseline sits at the block's top plus 8 of padding plus the title ascent.
    qreal y = block.top() + 8 + titleMetrics.ascent();
    for (const QString& line : lines.title) {
        painter.drawText(QPointF(8, y), line);
        y += titleMetrics.lineSpacing();
    }
    painter.setFont(subtitleFont);
    painter.setPen(Theme::white(0.75));
    // After the loop, y is one title line spacing past the last baseline. This step moves it to
    // the first subtitle baseline: the title lines, then the 1 px gap, then the subtitle ascent,
    // which is the layout caption() measured.
    y += 1 - titleMetrics.ascent() + subtitleMetrics.ascent();
    for (const QString& line : lines.subtitle) {
        painter.drawText(QPointF(8, y), line);
        y += subtitleMetrics.lineSpacing();
    }
    painter.restore();

    // The outline is drawn after restore(), outside the clip and over the thumbnail and caption.
    painter.setPen(QPen(highlighted_ ? Theme::accent() : Theme::border(), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);

    const QString text = badge();
    if (!text.isEmpty()) {
        QFont badgeFont = uiFont(9, QFont::DemiBold);
        // The capsule is the text's width plus 5 px on each side. It is 16 px high and placed 6 px
        // from the top-right corner.
        const qreal w = QFontMetricsF(badgeFont).horizontalAdvance(text) + 10;
        const QRectF capsule(card.width() - 6 - w, 6, w, 16);
        painter.fillPath(capsulePath(capsule), Theme::black(0.5));
        painter.setFont(badgeFont);
        painter.setPen(Theme::white(0.8));
        painter.drawText(capsule, Qt::AlignCenter, text);
    }
}

TemplateGrid::TemplateGrid(QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    const std::vector<SceneTemplate>& templates = SceneTemplate::all();
    for (size_t i = 0; i < templates.size(); ++i) {
        const SceneTemplate& t = templates[i];
        auto* card = new TemplateCard(int(i), QString::fromStdString(t.id), QString::fromStdString(t.title),
                                      QString::fromStdString(t.subtitle), t.layout, this);
        // Cards fill rows left to right: indices 0 and 1 go in row 0, index 2 starts row 1 in
        // column 0.
        grid->addWidget(card, int(i / 2), int(i % 2));
        cards_.push_back(card);
        // The signal fires for every press, including a press on the card that is already
        // highlighted.
        connect(card, &QAbstractButton::clicked, this, [this, card] { emit templateChosen(card->id()); });
    }
}

void TemplateGrid::setThumbnails(const std::map<std::string, QImage>& thumbnails) {
    for (TemplateCard* card : cards_) {
        auto it = thumbnails.find(card->id().toStdString());
        // A card whose id has no entry in the map gets a null image, which clears any picture it
        // showed before.
        card->setImage(it == thumbnails.end() ? QImage() : it->second);
    }
}

void TemplateGrid::setAvatar(const AvatarStyle& avatar) {
    for (TemplateCard* card : cards_) card->setAvatar(avatar);
}

void TemplateGrid::setHighlighted(const std::optional<std::string>& id) {
    // With no id, every card is unhighlighted. Otherwise only cards whose id equals the given
    // string get the outline.
    for (TemplateCard* card : cards_) card->setHighlighted(id && card->id().toStdString() == *id);
}

}  // namespace qev
