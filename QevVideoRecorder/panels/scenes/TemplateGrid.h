#pragma once

#include "settings/AvatarStyle.h"
#include "settings/SceneKind.h"

#include <QAbstractButton>
#include <QImage>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// One scene template as a card: its live picture (or the schematic of its layout), its title
// and subtitle over a dark fade, the shortcut badge, and an accent outline while it is the
// template applied last. The whole card is the button.
class TemplateCard : public QAbstractButton {
public:
    static constexpr int kHeight = 72;

    TemplateCard(int index, QString id, QString title, QString subtitle, SceneKind layout, QWidget* parent = nullptr);

    const QString& id() const { return id_; }
    const QString& title() const { return title_; }
    const QString& subtitle() const { return subtitle_; }
    // The caption as drawn at the card's width: the title's line, the subtitle's lines and
    // the height of the block that holds them.
    QStringList titleLines() const;
    QStringList subtitleLines() const;
    qreal captionHeight() const;
    // "Ctrl+1" … "Ctrl+9"; empty from the tenth card on.
    QString badge() const;
    void setImage(const QImage& image);
    bool hasImage() const { return !image_.isNull(); }
    void setAvatar(const AvatarStyle& avatar);
    void setHighlighted(bool on);
    bool isHighlighted() const { return highlighted_; }

    QSize sizeHint() const override { return {130, kHeight}; }
    QSize minimumSizeHint() const override { return {10, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Caption {
        QStringList title;
        QStringList subtitle;
        qreal height = 0;
    };
    Caption caption() const;

    int index_;
    QString id_, title_, subtitle_;
    SceneKind layout_;
    QImage image_;
    AvatarStyle avatar_;
    bool highlighted_ = false;
};

// The built-in scene templates in two columns, in list order; Ctrl+1 … Ctrl+8 press the cards.
class TemplateGrid : public QWidget {
    Q_OBJECT
public:
    explicit TemplateGrid(QWidget* parent = nullptr);

    void setThumbnails(const std::map<std::string, QImage>& thumbnails);
    void setAvatar(const AvatarStyle& avatar);
    // The card of this template gets the accent outline; none, or an unknown id: no card.
    void setHighlighted(const std::optional<std::string>& id);

    const std::vector<TemplateCard*>& cards() const { return cards_; }

signals:
    // A card was pressed (or its shortcut), also the highlighted one: apply it (again).
    void templateChosen(const QString& id);

private:
    std::vector<TemplateCard*> cards_;
};

}  // namespace qev
