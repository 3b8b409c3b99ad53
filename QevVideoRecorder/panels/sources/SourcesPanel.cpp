/*
 * Builds the sources side panel: a three-tab icon bar above a scroll area with one page per tab
 * (camera, microphone, screen), only the chosen page visible. Of the camera settings the panel
 * keeps only a copy in effects_: setEffects stores it and showEffects pushes every value into the
 * controls. Each effect control goes through edit, which emits a changed copy without touching
 * effects_, so the controls move only when the owner calls setEffects back. Device lists, rates,
 * hints and toggles are set from outside through setters, and the panel's buttons report their
 * actions as signals. While recording, the panel is disabled and covered by a translucent fill of
 * the window background.
 */
#include "SourcesPanel.h"

#include "SourcesOptions.h"

#include "ui/kit/AccentIconButton.h"
#include "ui/kit/CardFrame.h"
#include "ui/kit/ColorFill.h"
#include "ui/kit/IconView.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/LevelMeter.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/ProminentButton.h"
#include "ui/kit/Icons.h"
#include "ui/kit/SegmentedIcons.h"
#include "ui/kit/SettingToggle.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QColorDialog>
#include <QFileDialog>
#include <QPainter>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace qev {

namespace {

// Word wrap keeps the long hint texts inside the panel's fixed width instead of widening it.
QLabel* textLabel(const QString& text, int size, QFont::Weight weight, const QColor& color) {
    QLabel* label = plainLabel(text, uiFont(size, weight), color);
    label->setWordWrap(true);
    return label;
}

QLabel* secondaryText(const QString& text) { return textLabel(text, 11, QFont::Normal, Theme::textSecondary()); }

// Installs a vertical layout on the widget with the same margin on all four sides.
QVBoxLayout* column(QWidget* widget, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

// A widget whose items stack top to bottom.
QWidget* stack(int spacing, std::initializer_list<QWidget*> items) {
    auto* widget = new QWidget;
    QVBoxLayout* layout = column(widget, spacing);
    for (QWidget* item : items) layout->addWidget(item);
    return widget;
}

// Slider rows are inset from the cards around them.
QWidget* inset(QWidget* item) {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->addWidget(item);
    return widget;
}

// Object names are what shownItems reports, so these names identify sections when checking which
// are visible.
QWidget* named(QWidget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The panel's information line: an info symbol and a short text in a card.
QWidget* note(const QString& text, QLabel** label = nullptr) {
    auto* card = new CardFrame;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(new IconView(QStringLiteral("info.circle.fill"), 11, Theme::accent()), 0, Qt::AlignTop);
    QLabel* shown = secondaryText(text);
    row->addWidget(shown, 1);
    if (label) *label = shown;
    return card;
}

// A warning with one button, for access the system refused.
QWidget* permissionHint(const QString& text, const QString& action, QObject* receiver, std::function<void()> act) {
    auto* card = new CardFrame;
    QVBoxLayout* layout = column(card, 10, 12);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new IconView(QStringLiteral("exclamationmark.triangle.fill"), 12, Theme::warning()), 0,
                   Qt::AlignTop);
    row->addWidget(textLabel(text, 12, QFont::Normal, Theme::textPrimary()), 1);
    layout->addLayout(row);
    auto* button = new ProminentButton(action);
    layout->addWidget(button, 0, Qt::AlignLeft);
    QObject::connect(button, &QAbstractButton::clicked, receiver, std::move(act));
    return card;
}

// A card with padding, for groups of controls inside a section.
CardFrame* paddedCard(int spacing, QVBoxLayout** layout) {
    auto* card = new CardFrame;
    *layout = column(card, spacing, 12);
    return card;
}

// Enum values travel through QVariant as int, and readers turn them back with value.toInt(), as in
// Tab(value.toInt()), so both sides must use int.
template <class Enum>
QVariant raw(Enum value) {
    return QVariant(int(value));
}

}  // namespace

// Returns a function rather than opening a dialog, so the panel only shows it when the import
// button is clicked. Cancel, or no selected file, gives nullopt; otherwise the first selected file
// is taken.
SourcesPanel::FileChooser SourcesPanel::lookDialogChooser() {
    return [](QWidget* parent) -> std::optional<std::filesystem::path> {
        QFileDialog dialog(parent);
        FilePickerRow::setUpOpenDialog(dialog, QStringLiteral("Выбор LUT"),
                                       QStringLiteral("Выбери LUT в формате .cube"));
        dialog.setNameFilter(QStringLiteral("LUT (*.cube *.CUBE)"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
}

// The choosers and the background library are initialised before the tabs are built, because the
// filter and background sections capture and use them. The build order fills pages_[0], [1] and
// [2], and setTab and page() both index pages_ by int(tab), so that order must follow the Tab
// numbering.
SourcesPanel::SourcesPanel(FilePickerRow::Library backgrounds, QWidget* parent)
    : QWidget(parent),
      lookChooser_(lookDialogChooser()),
      pictureChooser_(FilePickerRow::dialogChooser(
          QStringLiteral("Картинка скопируется в библиотеку приложения и останется доступной, даже если оригинал "
                         "переместить"))),
      backgrounds_(std::move(backgrounds)) {
    setFixedWidth(kWidth);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::panel());
    setPalette(palette);
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 48, 20, 0);
    outer->setSpacing(20);
    tabBar_ = new SegmentedIcons({{raw(Tab::camera), QStringLiteral("video.fill"), QStringLiteral("Камера")},
                                  {raw(Tab::microphone), QStringLiteral("mic.fill"), QStringLiteral("Микрофон")},
                                  {raw(Tab::screen), QStringLiteral("macwindow"), QStringLiteral("Экран")}},
                                 raw(Tab::camera));
    outer->addWidget(tabBar_);
    // A click on the tab bar goes through setTab, so the pages, the scroll position and the
    // tabChanged signal follow the same path as a change made in code.
    connect(tabBar_, &SegmentedIcons::selectionChanged, this,
            [this](const QVariant& value) { setTab(Tab(value.toInt())); });

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No scroll bar is drawn. setTab still resets the position through the hidden vertical bar.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    QVBoxLayout* pages = column(content, 0);
    // The stretch added after the pages keeps a short page at the top, and the 24 px bottom margin
    // leaves room below the last section.
    pages->setContentsMargins(0, 0, 0, 24);
    pages_[0] = buildCameraTab();
    pages_[1] = buildMicrophoneTab();
    pages_[2] = buildScreenTab();
    for (QWidget* page : pages_) pages->addWidget(page);
    pages->addStretch(1);
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);
    // showEffects here puts a default-constructed effects_ into the controls, so they are
    // consistent before the owner's first setEffects.
    setTab(Tab::camera);
    showEffects();

    // Dimming is the window's background over the panel rather than the panel drawn
    // translucent: the same picture, without a graphics effect, which drew a scrolled tab's
    // content a second time at its unscrolled place.
    QColor veil = Theme::bg();
    // The veil's alpha is 1 − kRecordingOpacity, so at an opacity of 0.4 the window background
    // covers the panel at alpha 0.6 and the panel shows through at 0.4.
    veil.setAlphaF(float(1.0 - kRecordingOpacity));
    dim_ = new ColorFill(veil, this);
    // The veil passes mouse events through to the panel below, which setRecording has disabled
    // anyway.
    dim_->setAttribute(Qt::WA_TransparentForMouseEvents);
    dim_->hide();
}

void SourcesPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // dim_ is a child outside the layout, so it has to be resized by hand to keep covering the
    // whole panel.
    dim_->setGeometry(rect());
}

// The bar selection, page visibility and scroll reset run on every call, even when the tab is the
// same; only tabChanged waits for an actual change.
void SourcesPanel::setTab(Tab tab) {
    const bool changed = tab != tab_;
    tab_ = tab;
    tabBar_->setSelection(raw(tab));
    for (int i = 0; i < 3; ++i) pages_[i]->setVisible(i == int(tab));
    scroll_->verticalScrollBar()->setValue(0);
    if (changed) emit tabChanged(tab);
}

// The geometry and raise are redone on every call, so the veil covers the current size and sits
// above any child added since the constructor.
void SourcesPanel::setRecording(bool recording) {
    setEnabled(!recording);
    dim_->setGeometry(rect());
    dim_->raise();
    dim_->setVisible(recording);
}

// Reports the panel's effective opacity from whether the veil is shown, since the panel itself is
// never drawn translucent.
qreal SourcesPanel::shownOpacity() const { return dim_->isHidden() ? 1.0 : kRecordingOpacity; }

QWidget* SourcesPanel::page(Tab tab) const { return pages_[int(tab)]; }

// Only the page layout's direct widget items count, and spacers are skipped. isHidden checks a
// widget's own hidden flag, not its ancestors', so the answer is the same whether or not the page
// is the current tab.
QStringList SourcesPanel::shownItems(Tab tab) const {
    QStringList names;
    QWidget* content = page(tab);
    for (int i = 0; i < content->layout()->count(); ++i) {
        QWidget* item = content->layout()->itemAt(i)->widget();
        if (item && !item->isHidden()) names << item->objectName();
    }
    return names;
}

// --- Camera tab ---------------------------------------------------------------------------

QWidget* SourcesPanel::buildCameraTab() {
    auto* tab = new QWidget;
    QVBoxLayout* layout = column(tab, 24);

    cameraList_ = new Dropdown(QStringLiteral("video.fill"));
    cameraList_->setPlaceholder(QStringLiteral("Камера не найдена"));
    // Linux has no phone-camera bridge of its own; a phone reached over the network or USB
    // comes in as an ordinary camera, limited by whatever app streams it.
    phoneNote_ =
        note(QStringLiteral("Телефон как камера: такое подключение отдаёт максимум 1080p. Для 4K с телефона "
                            "нужно отдельное приложение на телефоне."));
    // Hidden until setPhoneCameraNote(true).
    phoneNote_->hide();
    layout->addWidget(
        named(new PanelSection(QStringLiteral("Устройство"), stack(10, {cameraList_, phoneNote_})), "device"));

    qualityList_ = new Dropdown(QStringLiteral("sparkles.tv"));
    qualityList_->setPlaceholder(QStringLiteral("—"));
    auto* rates = new CardFrame;
    auto* rateRow = new QHBoxLayout(rates);
    rateRow->setContentsMargins(4, 4, 4, 4);
    rateRow->setSpacing(4);
    QLabel* rateTitle = textLabel(QStringLiteral("Частота"), 12, QFont::Medium, Theme::textPrimary());
    rateTitle->setContentsMargins(8, 0, 0, 0);
    rateRow->addWidget(rateTitle);
    rateRow->addStretch(1);
    // Every rate button starts disabled until setFrameRates supplies a range. A click emits the
    // button's exact rate from kFrameRates and does not select the button itself.
    for (double rate : kFrameRates) {
        auto* button = new RateButton(rate);
        button->setEnabled(false);
        rateRow->addWidget(button);
        rates_.push_back(button);
        connect(button, &QAbstractButton::clicked, this, [this, rate] { emit frameRateChosen(rate); });
    }
    layout->addWidget(named(new PanelSection(QStringLiteral("Качество"), stack(10, {qualityList_, rates})), "quality"));

    cameraHint_ = permissionHint(
        QStringLiteral("Нет доступа к камере. Дай своему пользователю доступ к камерам (группа video) и перезапусти "
                       "приложение."),
        QStringLiteral("Как включить доступ"), this, [this] { emit cameraAccessHelpRequested(); });
    // Shown only while setCameraDenied(true) is in force.
    cameraHint_->hide();
    layout->addWidget(named(cameraHint_, "cameraHint"));

    layout->addWidget(named(new PanelSection(QStringLiteral("Фильтр"), buildFilterSection()), "filter"));
    layout->addWidget(named(new PanelSection(QStringLiteral("Фон"), buildBackgroundSection()), "background"));
    layout->addWidget(named(new PanelSection(QStringLiteral("Кадр"), buildFrameSection()), "frame"));
    layout->addWidget(named(new PanelSection(QStringLiteral("Образ"), buildLookSection()), "look"));
    return tab;
}

void SourcesPanel::setPhoneCameraNote(bool shown) { phoneNote_->setVisible(shown); }

void SourcesPanel::setCameraDenied(bool denied) { cameraHint_->setVisible(denied); }

// Both ends of the range get 0.5 of slack, and the selected rate matches within 0.5. With the
// range (5, 29.97), a rate-30 button is enabled because 30 ≤ 30.47, and a selected 29.97 marks
// that same button. Without a range every button is disabled, but the selection is still marked.
void SourcesPanel::setFrameRates(double selected, std::optional<std::pair<double, double>> range) {
    for (RateButton* button : rates_) {
        const double rate = button->rate();
        button->setEnabled(range && rate >= range->first - 0.5 && rate <= range->second + 0.5);
        button->setSelected(std::fabs(selected - rate) < 0.5);
    }
}

// Needs the exact double from kFrameRates; unlike setFrameRates, no tolerance is applied.
RateButton* SourcesPanel::rateButton(double rate) const {
    for (RateButton* button : rates_)
        if (button->rate() == rate) return button;
    return nullptr;
}

QWidget* SourcesPanel::buildFilterSection() {
    auto* section = new QWidget;
    QVBoxLayout* layout = column(section, 10);
    auto* grid = new QWidget;
    swatchGrid_ = new QGridLayout(grid);
    swatchGrid_->setContentsMargins(0, 0, 0, 0);
    swatchGrid_->setHorizontalSpacing(8);
    swatchGrid_->setVerticalSpacing(10);
    // Three equally stretched columns; setFilters places swatches into them row by row.
    for (int c = 0; c < 3; ++c) swatchGrid_->setColumnStretch(c, 1);
    layout->addWidget(grid);

    intensity_ = new LabeledSlider(QStringLiteral("Сила"), 1, 0, 1);
    layout->addWidget(named(inset(intensity_), "intensity"));
    // Like every effect control, the slider goes through edit, which emits the changed copy and
    // leaves effects_ alone.
    connect(intensity_, &LabeledSlider::valueChanged, this,
            [this](double value) { edit([value](CameraEffects& e) { e.filterIntensity = value; }); });

    import_ =
        new LinkButton(QStringLiteral("Импорт LUT (.cube)"), QStringLiteral("square.and.arrow.down"), Theme::accent());
    layout->addWidget(import_, 0, Qt::AlignLeft);
    // Without a chooser nothing happens, and cancelling emits nothing. A chosen file only leaves
    // as lookImportRequested; the panel does not change any effect itself.
    connect(import_, &QAbstractButton::clicked, this, [this] {
        if (!lookChooser_) return;
        if (std::optional<std::filesystem::path> file = lookChooser_(this)) emit lookImportRequested(*file);
    });
    return section;
}

// Only the ids are compared, in order; when they match, the existing swatches are kept as they
// are. Otherwise every swatch is deleted and rebuilt, with index i going to row i / 3 and column i
// % 3, so index 4 lands in row 1, column 1.
void SourcesPanel::setFilters(std::vector<Swatch> swatches) {
    bool same = swatches.size() == swatches_.size();
    for (size_t i = 0; same && i < swatches.size(); ++i) same = swatches_[i]->id() == swatches[i].id;
    if (same) return;
    for (FilterSwatch* swatch : swatches_) delete swatch;
    swatches_.clear();
    for (size_t i = 0; i < swatches.size(); ++i) {
        auto* swatch = new FilterSwatch(swatches[i].id, swatches[i].title, swatches[i].picture);
        swatchGrid_->addWidget(swatch, int(i / 3), int(i % 3));
        const QString id = swatches[i].id;
        // The outer lambda keeps its own copy of the id. The inner one may take it by reference
        // because edit calls the change before it returns.
        connect(swatch, &QAbstractButton::clicked, this,
                [this, id] { edit([&id](CameraEffects& e) { e.filterID = id.toStdString(); }); });
        swatches_.push_back(swatch);
    }
    // The new swatches start unselected, so showEffects is needed to mark the one matching
    // effects_.filterID.
    showEffects();
}

FilterSwatch* SourcesPanel::swatch(const QString& id) const {
    for (FilterSwatch* swatch : swatches_)
        if (swatch->id() == id) return swatch;
    return nullptr;
}

QWidget* SourcesPanel::buildLookSection() {
    auto* section = new QWidget;
    QVBoxLayout* layout = column(section, 10);
    QVBoxLayout* cardLayout = nullptr;
    CardFrame* card = paddedCard(10, &cardLayout);
    using Field = double CameraEffects::*;
    struct Row {
        const char* title;
        Field field;
        double minimum;
    };
    const Row rows[] = {{"Прожектор", &CameraEffects::spotlight, 0},
                        {"Яркость", &CameraEffects::brightness, -1},
                        {"Контраст", &CameraEffects::contrast, -1},
                        {"Насыщенность", &CameraEffects::saturation, -1},
                        {"Температура", &CameraEffects::temperature, -1}};
    // The lookSliders_ order is this array's order, which showEffects assumes when it fills them
    // from its own five-value array.
    for (const Row& row : rows) {
        // A negative minimum picks the signed text, such as "+25" or "-7"; the spotlight row, with
        // minimum 0, uses the plain percent format.
        auto* slider = new LabeledSlider(QString::fromUtf8(row.title), 0, row.minimum, 1,
                                         row.minimum < 0 ? LabeledSlider::Format(SourcesOptions::signedPercent)
                                                         : LabeledSlider::Format(formatPercent));
        const Field field = row.field;
        connect(slider, &LabeledSlider::valueChanged, this,
                [this, field](double value) { edit([field, value](CameraEffects& e) { e.*field = value; }); });
        cardLayout->addWidget(slider);
        lookSliders_.push_back(slider);
        // The divider goes in once, right after the first slider, and separates the spotlight from
        // the four colour sliders.
        if (lookSliders_.size() == 1) {
            auto* divider = new QFrame;
            divider->setFixedHeight(1);
            divider->setAutoFillBackground(true);
            QPalette palette = divider->palette();
            palette.setColor(QPalette::Window, Theme::border());
            divider->setPalette(palette);
            cardLayout->addWidget(divider);
        }
    }
    layout->addWidget(card);
    reset_ =
        new LinkButton(QStringLiteral("Сбросить образ"), QStringLiteral("arrow.counterclockwise"), Theme::accent());
    layout->addWidget(reset_, 0, Qt::AlignLeft);
    // A reset only emits lookResetRequested; the panel computes no reset look itself.
    connect(reset_, &QAbstractButton::clicked, this, [this] { emit lookResetRequested(); });
    return section;
}

QWidget* SourcesPanel::buildBackgroundSection() {
    using Background = CameraEffects::Background;
    auto* section = new QWidget;
    QVBoxLayout* layout = column(section, 10);
    backgroundPicker_ = new SegmentedIcons(
        {{raw(Background::none), QStringLiteral("person.crop.rectangle"), QStringLiteral("Как есть")},
         {raw(Background::blur), QStringLiteral("drop.halffull"), QStringLiteral("Размытие")},
         {raw(Background::color), QStringLiteral("paintpalette"), QStringLiteral("Цвет")},
         {raw(Background::image), QStringLiteral("photo"), QStringLiteral("Картинка")}},
        raw(Background::none));
    layout->addWidget(backgroundPicker_);
    // The picker's int value is cast back to Background, which relies on raw having stored the
    // enum as int.
    connect(backgroundPicker_, &SegmentedIcons::selectionChanged, this, [this](const QVariant& value) {
        edit([&value](CameraEffects& e) { e.background = Background(value.toInt()); });
    });

    blur_ = new LabeledSlider(QStringLiteral("Сила размытия"), 0.6, 0, 1);
    layout->addWidget(named(inset(blur_), "blur"));
    connect(blur_, &LabeledSlider::valueChanged, this,
            [this](double value) { edit([value](CameraEffects& e) { e.blurAmount = value; }); });

    auto* colorCard = new CardFrame;
    colorCard->setFixedHeight(40);
    auto* colorLayout = new QHBoxLayout(colorCard);
    colorLayout->setContentsMargins(12, 0, 12, 0);
    colorLayout->addWidget(textLabel(QStringLiteral("Цвет фона"), 12, QFont::Medium, Theme::textPrimary()));
    colorLayout->addStretch(1);
    colorWell_ = new ColorWell;
    colorLayout->addWidget(colorWell_);
    colorRow_ = colorCard;
    layout->addWidget(colorRow_);
    connect(colorWell_, &ColorWell::colorChosen, this,
            [this](const QColor& color) { edit([&color](CameraEffects& e) { e.backgroundColor = ColorRGB(color); }); });

    pictureRow_ = new FilePickerRow(QStringLiteral("Картинка фона"), backgrounds_);
    layout->addWidget(pictureRow_);
    // Nothing happens without a chooser, or when importWith returns no path. Only a returned path
    // becomes the new background picture.
    connect(pictureRow_, &FilePickerRow::chooseRequested, this, [this] {
        if (!pictureChooser_) return;
        if (std::optional<QString> path = pictureRow_->importWith(pictureChooser_))
            edit([&path](CameraEffects& e) { e.backgroundImagePath = path->toStdString(); });
    });
    // Clearing empties the optional path rather than storing an empty string.
    connect(pictureRow_, &FilePickerRow::clearRequested, this,
            [this] { edit([](CameraEffects& e) { e.backgroundImagePath.reset(); }); });
    connect(pictureRow_, &FilePickerRow::selectRequested, this, [this](const QString& path) {
        edit([&path](CameraEffects& e) { e.backgroundImagePath = path.toStdString(); });
    });

    backgroundNote_ = secondaryText(
        QStringLiteral("Человека от фона отделяет сама программа на этом компьютере, без облака. Эффект попадает в "
                       "program.mov; camera.mov остаётся чистым."));
    layout->addWidget(backgroundNote_);
    return section;
}

QWidget* SourcesPanel::buildFrameSection() {
    using Aspect = CameraEffects::Aspect;
    using Fill = CameraEffects::Fill;
    using Orientation = CameraEffects::Orientation;
    auto* section = new QWidget;
    QVBoxLayout* layout = column(section, 10);

    QVBoxLayout* shapeLayout = nullptr;
    CardFrame* shape = paddedCard(10, &shapeLayout);
    shapeLayout->addWidget(textLabel(QStringLiteral("Формат кадра"), 12, QFont::Medium, Theme::textPrimary()));
    aspectPicker_ = new TextSegments({{raw(Aspect::wide), QStringLiteral("16:9")},
                                      {raw(Aspect::vertical), QStringLiteral("9:16")},
                                      {raw(Aspect::square), QStringLiteral("1:1")},
                                      {raw(Aspect::portrait), QStringLiteral("4:5")}});
    shapeLayout->addWidget(aspectPicker_);
    connect(aspectPicker_, &TextSegments::selectionChanged, this,
            [this](const QVariant& value) { edit([&value](CameraEffects& e) { e.aspect = Aspect(value.toInt()); }); });

    narrowShape_ = new QWidget;
    QVBoxLayout* narrow = column(narrowShape_, 10);
    fillPicker_ =
        new TextSegments({{raw(Fill::crop), QStringLiteral("Обрезать")}, {raw(Fill::fit), QStringLiteral("Вписать")}});
    narrow->addWidget(fillPicker_);
    connect(fillPicker_, &TextSegments::selectionChanged, this,
            [this](const QVariant& value) { edit([&value](CameraEffects& e) { e.fill = Fill(value.toInt()); }); });
    fitNote_ = secondaryText(
        QStringLiteral("Весь кадр целиком, сверху и снизу — размытая копия, как в вертикальных роликах."));
    narrow->addWidget(fitNote_);
    cropItems_ = new QWidget;
    QVBoxLayout* crop = column(cropItems_, 10);
    offset_ = new LabeledSlider(QStringLiteral("Сдвиг кадра"), 0, -1, 1, SourcesOptions::framingOffset);
    crop->addWidget(offset_);
    connect(offset_, &LabeledSlider::valueChanged, this,
            [this](double value) { edit([value](CameraEffects& e) { e.framingOffset = value; }); });
    crop->addWidget(secondaryText(QStringLiteral(
        "Из камеры вырезается центр без потери высоты, бока отрезаются. camera.mov — полный исходник.")));
    narrow->addWidget(cropItems_);
    shapeLayout->addWidget(narrowShape_);
    layout->addWidget(shape);

    QVBoxLayout* rotationLayout = nullptr;
    CardFrame* rotation = paddedCard(8, &rotationLayout);
    rotationLayout->addWidget(textLabel(QStringLiteral("Поворот картинки"), 12, QFont::Medium, Theme::textPrimary()));
    orientationPicker_ = new TextSegments({{raw(Orientation::landscape), QStringLiteral("Нет")},
                                           {raw(Orientation::portraitLeft), QStringLiteral("⟲ 90°")},
                                           {raw(Orientation::portraitRight), QStringLiteral("⟳ 90°")}});
    rotationLayout->addWidget(orientationPicker_);
    connect(orientationPicker_, &TextSegments::selectionChanged, this, [this](const QVariant& value) {
        edit([&value](CameraEffects& e) { e.orientation = Orientation(value.toInt()); });
    });
    rotationLayout->addWidget(secondaryText(QStringLiteral(
        "Только если телефон или камера стоит боком: картинка разворачивается, по высоте входит больше.")));
    layout->addWidget(rotation);

    // Cameras on Linux do not follow the person themselves, and no driver offers it: the
    // switch stays visible so nobody looks for it elsewhere.
    framing_ =
        new SettingToggle(QStringLiteral("Слежение за кадром"),
                          QStringLiteral("Недоступно в Linux: камеры не умеют сами держать тебя в кадре"), false);
    framing_->setEnabled(false);
    layout->addWidget(framing_);

    mirror_ = new SettingToggle(QStringLiteral("Зеркально"), QStringLiteral("Как в зеркале, удобно для превью"), false);
    layout->addWidget(mirror_);
    connect(mirror_, &SettingToggle::toggled, this,
            [this](bool on) { edit([on](CameraEffects& e) { e.mirror = on; }); });

    zoom_ = new LabeledSlider(QStringLiteral("Зум"), 1, 1, 2.5, SourcesOptions::zoom);
    layout->addWidget(inset(zoom_));
    connect(zoom_, &LabeledSlider::valueChanged, this,
            [this](double value) { edit([value](CameraEffects& e) { e.zoom = value; }); });
    return section;
}

// The only place effects_ changes, and always followed by refreshing every control from it.
void SourcesPanel::setEffects(const CameraEffects& effects) {
    effects_ = effects;
    showEffects();
}

// Works on a copy of effects_ and leaves it unchanged. Two edits before the owner's setEffects
// therefore both start from the same effects_, and the second one emitted does not include the
// first one's change.
void SourcesPanel::edit(const std::function<void(CameraEffects&)>& change) {
    CameraEffects edited = effects_;
    change(edited);
    emit effectsEdited(edited);
}

void SourcesPanel::showEffects() {
    using Background = CameraEffects::Background;
    const CameraEffects& e = effects_;
    // Swatch ids are converted to std::string and compared with filterID; when no id matches, no
    // swatch is selected.
    for (FilterSwatch* swatch : swatches_) swatch->setSelected(swatch->id().toStdString() == e.filterID);
    // The intensity slider's parent is its inset wrapper, so the whole padded row hides when
    // filterID is "none".
    intensity_->parentWidget()->setVisible(e.filterID != "none");
    intensity_->setValue(e.filterIntensity);
    // The order must match the slider table in buildLookSection: spotlight, brightness, contrast,
    // saturation, temperature.
    const double look[] = {e.spotlight, e.brightness, e.contrast, e.saturation, e.temperature};
    for (size_t i = 0; i < lookSliders_.size(); ++i) lookSliders_[i]->setValue(look[i]);
    // The reset link appears only when the effects are not the identity look.
    reset_->setVisible(!e.isIdentity());

    backgroundPicker_->setSelection(raw(e.background));
    // Each background option reveals only its own control: blur strength, colour well or picture
    // row. The explanatory note shows for every option except none.
    blur_->parentWidget()->setVisible(e.background == Background::blur);
    blur_->setValue(e.blurAmount);
    colorRow_->setVisible(e.background == Background::color);
    colorWell_->setColor(e.backgroundColor.qColor());
    pictureRow_->setVisible(e.background == Background::image);
    pictureRow_->setPath(e.backgroundImagePath ? std::optional<QString>(QString::fromStdString(*e.backgroundImagePath))
                                               : std::nullopt);
    backgroundNote_->setVisible(e.background != Background::none);

    aspectPicker_->setSelection(raw(e.aspect));
    // Fill choice, fit note and crop offset live in narrowShape_, which is hidden for the wide
    // aspect. Within it, the fit note and the crop items swap according to the fill.
    narrowShape_->setVisible(e.aspect != CameraEffects::Aspect::wide);
    fillPicker_->setSelection(raw(e.fill));
    fitNote_->setVisible(e.fill == CameraEffects::Fill::fit);
    cropItems_->setVisible(e.fill == CameraEffects::Fill::crop);
    offset_->setValue(e.framingOffset);
    orientationPicker_->setSelection(raw(e.orientation));
    mirror_->setOn(e.mirror);
    zoom_->setValue(e.zoom);
}

// --- Microphone tab -----------------------------------------------------------------------

QWidget* SourcesPanel::buildMicrophoneTab() {
    auto* tab = new QWidget;
    QVBoxLayout* layout = column(tab, 24);
    micHint_ = permissionHint(
        QStringLiteral("Нет доступа к микрофону: тебя не услышат в эфире и звук не запишется. Проверь, что звуковой "
                       "сервер (PulseAudio или PipeWire) запущен, и перезапусти приложение."),
        QStringLiteral("Как включить доступ"), this, [this] { emit micAccessHelpRequested(); });
    // Hidden until setMicDenied(true).
    micHint_->hide();
    layout->addWidget(named(micHint_, "micHint"));

    outputList_ = new Dropdown(QStringLiteral("speaker.wave.2.fill"));
    outputList_->setPlaceholder(QStringLiteral("Нет устройств вывода"));
    outputVolume_ = new LabeledSlider(QStringLiteral("Громкость на выходе"), 1, 0, 1);
    speakerTest_ = new LinkButton(QStringLiteral("Проверить динамик"), QStringLiteral("play.circle"), Theme::accent());
    connect(speakerTest_, &QAbstractButton::clicked, this, [this] { emit speakerTestRequested(); });
    auto* speaker = stack(10, {outputList_, outputVolume_, speakerTest_,
                               note(QStringLiteral("Сюда идёт звук собеседников. Если их не слышно — выбери наушники "
                                                   "или колонки и нажми «Проверить»."))});
    // Only the test link is left-aligned; the list, slider and note keep the column's full width.
    static_cast<QVBoxLayout*>(speaker->layout())->setAlignment(speakerTest_, Qt::AlignLeft);
    layout->addWidget(named(new PanelSection(QStringLiteral("Динамик"), speaker), "speaker"));

    microphoneList_ = new Dropdown(QStringLiteral("mic.fill"));
    microphoneList_->setPlaceholder(QStringLiteral("Микрофон не найден"));
    // The note starts with an empty text; narrowbandText_ keeps its label, so setNarrowbandWarning
    // can fill it in later.
    narrowband_ = note(QString(), &narrowbandText_);
    narrowband_->hide();
    meter_ = new LevelMeter(30);
    autoGain_ = new SettingToggle(QStringLiteral("Автоматически регулировать громкость"),
                                  QStringLiteral("Держит уровень ровным, как в программах для созвонов"), true);
    inputVolume_ = new LabeledSlider(QStringLiteral("Входная громкость"), 0.5, 0, 1, SourcesOptions::inputVolume);
    monitor_ = new LinkButton(QStringLiteral("Проверить микрофон"), QStringLiteral("waveform.circle"), Theme::accent());
    connect(monitor_, &QAbstractButton::clicked, this, [this] { emit micMonitorToggleRequested(); });
    monitorNote_ = secondaryText(QString());
    auto* microphone =
        stack(10, {microphoneList_, narrowband_, meter_, autoGain_, inputVolume_, monitor_, monitorNote_});
    static_cast<QVBoxLayout*>(microphone->layout())->setAlignment(monitor_, Qt::AlignLeft);
    layout->addWidget(named(new PanelSection(QStringLiteral("Микрофон"), microphone), "microphone"));
    // Sets the monitor link's initial title, icon and note text, which the constructor leaves
    // empty.
    setMicMonitorOn(false);

    layout->addWidget(named(
        new PanelSection(QStringLiteral("Запись"),
                         secondaryText(QStringLiteral("Пишется в WAV 24 бит без сжатия и без шумоподавления, чтобы "
                                                      "обработать в монтаже."))),
        "recording"));
    return tab;
}

void SourcesPanel::setMicDenied(bool denied) { micHint_->setVisible(denied); }

// The button is disabled while the test sound plays, so it cannot be started twice;
// setSpeakerTesting(false) restores the title and icon.
void SourcesPanel::setSpeakerTesting(bool testing) {
    speakerTest_->setLook(testing ? QStringLiteral("Звучит…") : QStringLiteral("Проверить динамик"),
                          testing ? QStringLiteral("speaker.wave.3.fill") : QStringLiteral("play.circle"),
                          Theme::accent());
    speakerTest_->setEnabled(!testing);
}

// With no warning the text is emptied and the note is hidden; with a warning it is shown with that
// text.
void SourcesPanel::setNarrowbandWarning(const std::optional<QString>& text) {
    narrowbandText_->setText(text.value_or(QString()));
    narrowband_->setVisible(text.has_value());
}

void SourcesPanel::setInputVolumeShown(bool shown) { inputVolume_->setVisible(shown); }

// The on state switches the link to the record colour and the stop icon; the note below explains
// what to listen for in each state.
void SourcesPanel::setMicMonitorOn(bool on) {
    monitor_->setLook(on ? QStringLiteral("Остановить проверку") : QStringLiteral("Проверить микрофон"),
                      on ? QStringLiteral("stop.circle.fill") : QStringLiteral("waveform.circle"),
                      on ? Theme::record() : Theme::accent());
    monitorNote_->setText(on ? QStringLiteral("Говори — ты услышишь себя в выбранном динамике. Если полоска уровня не "
                                              "двигается, микрофон приглушён или выбран не тот.")
                             : QStringLiteral("Нажми и говори: услышишь себя. Полоска выше показывает, что микрофон "
                                              "слышит."));
}

// --- Screen tab ---------------------------------------------------------------------------

QWidget* SourcesPanel::buildScreenTab() {
    auto* tab = new QWidget;
    QVBoxLayout* layout = column(tab, 24);
    screen_ = new SettingToggle(QStringLiteral("Захватывать экран"),
                                QStringLiteral("Пишется отдельным файлом screen.mov"), false);
    systemAudio_ = new SettingToggle(QStringLiteral("Системный звук"),
                                     QStringLiteral("Звук приложений, отдельно от микрофона"), true);
    layout->addWidget(named(new PanelSection(QStringLiteral("Захват"), stack(10, {screen_, systemAudio_})), "capture"));

    targetList_ = new Dropdown(QStringLiteral("macwindow"));
    targetList_->setPlaceholder(QStringLiteral("Нет доступных экранов"));
    refresh_ =
        new LinkButton(QStringLiteral("Обновить список окон"), QStringLiteral("arrow.clockwise"), Theme::accent());
    connect(refresh_, &QAbstractButton::clicked, this, [this] { emit refreshTargetsRequested(); });
    auto* source = stack(10, {targetList_, refresh_});
    static_cast<QVBoxLayout*>(source->layout())->setAlignment(refresh_, Qt::AlignLeft);
    layout->addWidget(named(new PanelSection(QStringLiteral("Источник"), source), "source"));

    screenCard_ = buildScreenCard();
    // Hidden until setScreenDenied(true).
    screenCard_->hide();
    layout->addWidget(named(screenCard_, "screenCard"));
    return tab;
}

QWidget* SourcesPanel::buildScreenCard() {
    auto* card = new CardFrame;
    QVBoxLayout* layout = column(card, 10, 12);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new IconView(QStringLiteral("rectangle.dashed.badge.record"), 12, Theme::warning()), 0,
                   Qt::AlignTop);
    row->addWidget(textLabel(QStringLiteral("Захват экрана работает в сеансе X11. Нажми «Разрешить», чтобы проверить "
                                            "доступ снова; если не вышло — выбери при входе сеанс Xorg и "
                                            "перезапусти приложение."),
                             12, QFont::Normal, Theme::textPrimary()),
                   1);
    layout->addLayout(row);
    // The shield before the title, 30 px high.
    auto* allow =
        new AccentIconButton(QStringLiteral("Разрешить запись экрана"), QStringLiteral("checkmark.shield"), 1.3, 30);
    layout->addWidget(allow, 0, Qt::AlignLeft);
    connect(allow, &QAbstractButton::clicked, this, [this] { emit screenAccessRequested(); });
    auto* links = new QHBoxLayout;
    links->setSpacing(14);
    auto* help = new LinkButton(QStringLiteral("Как включить доступ"), QString(), Theme::accent(), 11);
    auto* relaunch = new LinkButton(QStringLiteral("Перезапустить"), QString(), Theme::accent(), 11);
    // The three buttons have no section wrapper of their own, so fixed object names are what
    // identify them inside the card.
    help->setObjectName(QStringLiteral("screenHelp"));
    relaunch->setObjectName(QStringLiteral("relaunch"));
    allow->setObjectName(QStringLiteral("screenAllow"));
    connect(help, &QAbstractButton::clicked, this, [this] { emit screenAccessHelpRequested(); });
    connect(relaunch, &QAbstractButton::clicked, this, [this] { emit relaunchRequested(); });
    links->addWidget(help);
    links->addWidget(relaunch);
    links->addStretch(1);
    layout->addLayout(links);
    return card;
}

void SourcesPanel::setScreenDenied(bool denied) { screenCard_->setVisible(denied); }

}  // namespace qev
