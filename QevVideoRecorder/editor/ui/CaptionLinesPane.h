#pragma once

#include "editor/core/CaptionGroup.h"
#include "ui/kit/Bindings.h"

#include <QAbstractButton>
#include <QMap>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QAbstractScrollArea;
class QLabel;
class QLineEdit;
class QMenu;
class QPropertyAnimation;

namespace qev {

class EditSession;
class HighlightCard;
class SymbolButton;

// The start of a caption screen over its length: "00:03.2" over "2.4 с".
class ScreenTimeButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ScreenTimeButton(QWidget* parent = nullptr);
    void setTimes(double start, double duration, bool current);
    QString startText() const { return start_; }
    QString durationText() const { return duration_; }
    bool isCurrent() const { return current_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString start_;
    QString duration_;
    bool current_ = false;
};

// The widgets of one row on the screen. A row is made only for a screen that comes into view and
// is handed to another screen when its own leaves the view, so a long transcript costs only the
// rows the pane has room for. The keyword chip, the split menu and the join button are hidden
// where the screen has none.
struct CaptionLineRow {
    static constexpr std::size_t none = std::size_t(-1);
    std::size_t screen = none;  // the screen shown, by its place in the list
    HighlightCard* card = nullptr;
    ScreenTimeButton* time = nullptr;
    QLineEdit* text = nullptr;
    QLabel* keyword = nullptr;
    SymbolButton* keywordMenu = nullptr;
    SymbolButton* splitMenu = nullptr;
    SymbolButton* join = nullptr;
};

// The "Субтитры · список" tab: one row per caption screen with its times, its retypable text,
// its keyword and the split and join actions; the row under the playhead is highlighted and,
// while playing, kept in the middle.
class CaptionLinesPane : public QWidget {
    Q_OBJECT
public:
    // Rows are this high, this far apart, inside this padding.
    static constexpr int rowHeight = 44;
    static constexpr int rowSpacing = 6;
    static constexpr int padding = 16;

    explicit CaptionLinesPane(EditSession& session, QWidget* parent = nullptr);

    // The caption screens, in time order; none while the pane is hidden. The screens are the
    // session's, asked for each time and never held: the session then brings them up to date in
    // place after a change instead of making all of them again. A screen is valid until the
    // project changes.
    std::size_t screenCount() const;
    const CaptionGroup& screen(std::size_t index) const;
    // The row showing a screen, none while the screen is out of view.
    const CaptionLineRow* row(std::size_t screen) const;
    // Scrolls so that the screen's row is in view and returns it (none past the last screen).
    const CaptionLineRow* showRow(std::size_t screen);
    // Every row made so far, shown or waiting for a screen.
    const std::vector<CaptionLineRow>& madeRows() const { return rows_; }
    QLabel* note() const { return note_; }
    QAbstractScrollArea* scrollArea() const { return scroll_; }
    const QMap<double, QString>& drafts() const { return drafts_; }
    // The menus the two menu buttons of a screen's row open, made afresh from the project.
    QMenu* keywordMenu(std::size_t screen, QWidget* parent = nullptr);
    QMenu* splitMenu(std::size_t screen, QWidget* parent = nullptr);
    // Return in a screen's field.
    void confirm(std::size_t screen);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void projectChanged();
    // Places the rows of the screens in view, making rows only when there are too few.
    void layoutRows();
    void makeRow();
    void bind(CaptionLineRow& row, std::size_t screen);
    void showAsCurrent(CaptionLineRow& row, bool current);
    void showCurrent();
    void follow();
    void join(std::size_t screen);
    int contentHeight() const;

    EditSession& session_;
    Bindings links_;
    QAbstractScrollArea* scroll_ = nullptr;
    QWidget* noteBox_ = nullptr;
    QLabel* note_ = nullptr;
    std::vector<CaptionLineRow> rows_;
    QMap<double, QString> drafts_;
    QPropertyAnimation* scrollAnimation_ = nullptr;
    // The start of the screen under the playhead, as last looked up.
    std::optional<double> currentStart_;
    // Whether a change arrived while the pane was hidden.
    bool stale_ = true;
    // The session's text version the rows show: other changes of the project (the engine, the
    // language) leave them as they are. None while the pane is hidden.
    std::optional<std::uint64_t> shownVersion_;
};

}  // namespace qev
