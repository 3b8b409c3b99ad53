#include "AppTestSupport.h"

#include "ProgramPreview.h"
#include "StageView.h"

#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

using namespace qev;
using namespace qev::test;

namespace {

const QColor kQuadrants[4] = {QColor(220, 40, 40), QColor(40, 200, 60), QColor(40, 80, 230), QColor(240, 220, 40)};

}  // namespace

TEST(ProgramPreviewTest, ShowsTheLatestPictureLetterboxedOnBlack) {
    DisplayLayerRef layer = DisplayLayer::create();
    ProgramPreview preview(layer);
    preview.resize(400, 400);
    preview.show();

    // Nothing enqueued yet: all black.
    EXPECT_EQ(grabImage(preview).pixelColor(200, 200), QColor(Qt::black));

    // A 16:9 picture in a square view: 400 x 225, bars of 87.5 px above and below.
    layer->enqueue(quadrantFrame(160, 90, kQuadrants));
    ASSERT_TRUE(waitUntil([&] { return layer->notificationCount() >= 1; }));
    const QImage image = grabImage(preview);
    EXPECT_EQ(image.pixelColor(200, 40), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(200, 360), QColor(Qt::black));
    EXPECT_TRUE(near(image.pixelColor(100, 140), kQuadrants[0]));
    EXPECT_TRUE(near(image.pixelColor(300, 140), kQuadrants[1]));
    EXPECT_TRUE(near(image.pixelColor(100, 260), kQuadrants[2]));
    EXPECT_TRUE(near(image.pixelColor(300, 260), kQuadrants[3]));
    // The picture's edges land where the fit says.
    const QRectF fit = ProgramPreview::fitRect(QSizeF(160, 90), QRectF(0, 0, 400, 400));
    EXPECT_DOUBLE_EQ(fit.top(), 87.5);
    EXPECT_DOUBLE_EQ(fit.height(), 225);
    EXPECT_EQ(image.pixelColor(100, 86), QColor(Qt::black));
    EXPECT_TRUE(near(image.pixelColor(100, 89), kQuadrants[0]));
    EXPECT_TRUE(near(image.pixelColor(100, 311), kQuadrants[2]));
    EXPECT_EQ(image.pixelColor(100, 313), QColor(Qt::black));

    // An upright view of a wide picture: bars left and right instead.
    preview.resize(100, 300);
    const QImage tall = grabImage(preview);
    EXPECT_EQ(tall.pixelColor(50, 20), QColor(Qt::black));
    EXPECT_TRUE(near(tall.pixelColor(25, 140), kQuadrants[0]));

    // A flush goes back to black; a zero-sized view draws nothing and does not fail.
    layer->flush();
    ASSERT_TRUE(waitUntil([&] { return layer->latest() == nullptr; }));
    EXPECT_EQ(grabImage(preview).pixelColor(25, 140), QColor(Qt::black));
    preview.resize(0, 0);
    EXPECT_NO_THROW(preview.grab());
}

TEST(ProgramPreviewTest, FastProducerNeverWaitsAndRepaintsAreCoalesced) {
    DisplayLayerRef layer = DisplayLayer::create();
    ProgramPreview preview(layer);
    preview.resize(320, 180);
    preview.show();
    QCoreApplication::processEvents();

    // The producer runs flat out while the main thread does not turn its loop at all: if
    // enqueue waited for the UI in any way, it could not finish.
    constexpr int kFrames = 20000;
    const VideoSampleRef frames[2] = {quadrantFrame(64, 36, kQuadrants), quadrantFrame(64, 36, kQuadrants, 1)};
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kFrames; ++i) layer->enqueue(frames[i % 2]);
    });
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(layer->enqueuedCount(), uint64_t(kFrames));

    const uint64_t paintsBefore = preview.paintCount();
    ASSERT_TRUE(waitUntil([&] { return layer->notificationCount() >= 1; }));
    pumpEvents(std::chrono::milliseconds(100));
    // One note was in flight while the main thread slept: one batch, a handful of paints.
    EXPECT_EQ(layer->notificationCount(), 1u);
    EXPECT_LE(preview.paintCount() - paintsBefore, 3u);
    EXPECT_EQ(layer->latest(), frames[(kFrames - 1) % 2]);

    // With the main loop running alongside, notes stay far fewer than frames.
    std::atomic<bool> done{false};
    std::thread second([&] {
        for (int i = 0; i < kFrames; ++i) layer->enqueue(frames[i % 2]);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    second.join();
    pumpEvents(std::chrono::milliseconds(50));
    EXPECT_LT(layer->notificationCount(), uint64_t(kFrames));
    EXPECT_LE(preview.paintCount() - paintsBefore, layer->notificationCount() + 3);
}

TEST(ProgramPreviewTest, ListenersEndWithTheirViews) {
    DisplayLayerRef layer = DisplayLayer::create();
    {
        ProgramPreview a(layer), b(layer);
        a.resize(10, 10);
        b.resize(10, 10);
    }
    // The views are gone: a note arriving now must not touch them.
    layer->enqueue(quadrantFrame(8, 8, kQuadrants));
    ASSERT_TRUE(waitUntil([&] { return layer->notificationCount() >= 1; }));
}

TEST(ProgramPreviewTest, TwoViewsOverTwoLayersShowEachTheirOwn) {
    // The programme and a guest's picture side by side, each at its own aspect.
    DisplayLayerRef programme = DisplayLayer::create(), remote = DisplayLayer::create();
    QWidget row;
    auto* left = new ProgramPreview(programme, &row);
    auto* right = new ProgramPreview(remote, &row);
    left->setGeometry(0, 0, 200, 200);
    right->setGeometry(200, 0, 200, 200);
    row.resize(400, 200);
    row.show();
    const QColor reds[4] = {Qt::red, Qt::red, Qt::red, Qt::red};
    const QColor blues[4] = {Qt::blue, Qt::blue, Qt::blue, Qt::blue};
    programme->enqueue(quadrantFrame(160, 90, reds));  // wide: bars above and below
    remote->enqueue(quadrantFrame(90, 160, blues));    // upright: bars left and right
    ASSERT_TRUE(waitUntil([&] { return programme->notificationCount() >= 1 && remote->notificationCount() >= 1; }));
    const QImage image = grabImage(row);
    const std::tuple<int, int, QColor> probes[] = {
        {100, 100, Qt::red},  {100, 20, Qt::black},  {20, 100, Qt::red},
        {300, 100, Qt::blue}, {220, 100, Qt::black}, {300, 20, Qt::blue},
    };
    for (const auto& [x, y, colour] : probes) EXPECT_TRUE(near(image.pixelColor(x, y), colour)) << x << "," << y;

    // A new picture on one layer leaves the other view as it was.
    programme->flush();
    ASSERT_TRUE(waitUntil([&] { return programme->latest() == nullptr; }));
    const QImage after = grabImage(row);
    EXPECT_EQ(after.pixelColor(100, 100), QColor(Qt::black));
    EXPECT_TRUE(near(after.pixelColor(300, 100), Qt::blue));
}

TEST(PreviewCardTest, CardFollowsTheProgrammeAspect) {
    struct Case {
        QSizeF program, area, card;
    } cases[] = {
        {{1920, 1080}, {1000, 500}, {888.888, 500}},
        {{1920, 1080}, {600, 800}, {600, 337.5}},
        {{0, 0}, {1000, 500}, {100, 500}},  // aspect raised to 0.2
    };
    for (const Case& c : cases) {
        const QRectF r = PreviewArea::cardRect(c.program, c.area);
        EXPECT_NEAR(r.width(), c.card.width(), 0.01);
        EXPECT_NEAR(r.height(), c.card.height(), 0.01);
        EXPECT_NEAR(r.center().x(), c.area.width() / 2, 0.01);
        EXPECT_NEAR(r.center().y(), 12 + (c.area.height() - 12) / 2, 0.01);
    }
    EXPECT_TRUE(PreviewArea::cardRect({1920, 1080}, {0, 0}).isEmpty());
}

TEST(PreviewCardTest, StageShowsTheProgrammeInItsCard) {
    NoAnimations still;
    DisplayLayerRef layer = DisplayLayer::create();
    StageView stage(layer);
    stage.resize(900, 700);
    stage.show();
    layer->enqueue(quadrantFrame(192, 108, kQuadrants));
    ASSERT_TRUE(waitUntil([&] { return layer->notificationCount() >= 1; }));
    PreviewCard* card = stage.previewArea()->card();
    ASSERT_GT(card->width(), 0);
    EXPECT_NEAR(double(card->width()) / card->height(), 16.0 / 9.0, 0.02);

    const QImage image = grabImage(stage);
    const QPoint origin = card->mapTo(&stage, QPoint(0, 0));
    const int w = card->width(), h = card->height();
    EXPECT_TRUE(near(image.pixelColor(origin + QPoint(w / 4, h / 4)), kQuadrants[0]));
    EXPECT_TRUE(near(image.pixelColor(origin + QPoint(3 * w / 4, 3 * h / 4)), kQuadrants[3]));
    // Rounded corners: the very corner shows the stage, not the picture.
    EXPECT_FALSE(near(image.pixelColor(origin), kQuadrants[0], 30));

    // A 4:3 picture in the 16:9 card: black bars left and right inside the card.
    layer->enqueue(quadrantFrame(160, 120, kQuadrants));
    ASSERT_TRUE(waitUntil([&] { return layer->notificationCount() >= 2; }));
    const QImage bars = grabImage(stage);
    EXPECT_EQ(bars.pixelColor(origin + QPoint(w / 20, h / 2)), QColor(Qt::black));
    EXPECT_TRUE(near(bars.pixelColor(origin + QPoint(w / 3, h / 4)), kQuadrants[0]));

    // Recording turns the outline red (85 %) and 2 px wide; stopping turns it back.
    card->setRecording(true);
    EXPECT_EQ(card->outlineColor(), Theme::withOpacity(Theme::record(), 0.85));
    EXPECT_DOUBLE_EQ(card->outlineWidth(), 2.0);
    const QImage recording = grabImage(stage);
    // The 2 px line is centred on the card's edge: half of it lies just outside the card.
    const auto redness = [&](int dy) {
        const QColor c = recording.pixelColor(origin + QPoint(w / 2, dy));
        return c.red() - c.green();
    };
    EXPECT_GT(redness(0), 100);
    EXPECT_GT(redness(-1), 100);
    EXPECT_LT(redness(-3), 20);
    card->setRecording(false);
    EXPECT_EQ(card->outlineColor(), Theme::white(0.1));
    EXPECT_DOUBLE_EQ(card->outlineWidth(), 1.0);
}

TEST(PreviewCardTest, PlaceholderAndScreenHintFollowTheirStates) {
    NoAnimations still;
    PreviewCard card(DisplayLayer::create());
    card.resize(640, 360);
    card.show();
    QSignalSpy camera(&card, &PreviewCard::openCameraPrivacySettingsRequested);
    QSignalSpy screen(&card, &PreviewCard::openScreenPrivacySettingsRequested);

    struct Case {
        PermissionState state;
        bool cameraMissing;
        bool placeholder;
        const char* icon;
        const char* text;
        bool button;
    } cases[] = {
        {PermissionState::checking, false, true, "video.slash", "Запрашиваем доступ к камере…", false},
        {PermissionState::denied, false, true, "lock.slash", "Нет доступа к камере и микрофону", true},
        {PermissionState::granted, false, false, nullptr, nullptr, false},
        {PermissionState::granted, true, true, "video.slash", "Камера не подключена", false},
        {PermissionState::checking, true, true, "video.slash", "Запрашиваем доступ к камере…", false},
        {PermissionState::granted, false, false, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        card.setCameraMissing(c.cameraMissing);
        card.setPermissionState(c.state);
        EXPECT_EQ(card.placeholder()->isVisible(), c.placeholder);
        EXPECT_EQ(card.picture()->isVisible(), !c.placeholder);
        if (!c.placeholder) continue;
        EXPECT_EQ(card.placeholder()->iconName(), QString(c.icon));
        EXPECT_EQ(card.placeholder()->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(card.placeholder()->settingsButton()->isVisible(), c.button);
        if (c.button) card.placeholder()->settingsButton()->click();
    }
    EXPECT_EQ(camera.count(), 1);

    EXPECT_FALSE(card.screenHint()->isVisible());
    card.setScreenHint(true, false);
    EXPECT_TRUE(card.screenHint()->isVisible());
    EXPECT_EQ(card.screenHint()->text(), QString("Запускаем захват экрана…"));
    EXPECT_FALSE(card.screenHint()->settingsButton()->isVisible());
    card.setScreenHint(true, true);
    EXPECT_EQ(card.screenHint()->text(), QString("Нет разрешения на запись экрана"));
    ASSERT_TRUE(card.screenHint()->settingsButton()->isVisible());
    card.screenHint()->settingsButton()->click();
    EXPECT_EQ(screen.count(), 1);
    // Centred in the card.
    EXPECT_NEAR(card.screenHint()->geometry().center().x(), card.rect().center().x(), 1);
    card.setScreenHint(false, true);
    EXPECT_FALSE(card.screenHint()->isVisible());
}

TEST(PreviewCardTest, GuestSeesTheHostWithItsOwnPictureInTheCorner) {
    NoAnimations still;
    DisplayLayerRef own = DisplayLayer::create(), host = DisplayLayer::create();
    BlackBackdrop back;
    auto* card = new PreviewCard(own, &back);
    card->resize(800, 450);
    back.resize(800, 450);
    back.show();
    const QColor ownColours[4] = {Qt::red, Qt::red, Qt::red, Qt::red};
    const QColor hostColours[4] = {Qt::blue, Qt::blue, Qt::blue, Qt::blue};
    own->enqueue(quadrantFrame(64, 36, ownColours));
    host->enqueue(quadrantFrame(64, 36, hostColours));
    QSignalSpy selfView(card, &PreviewCard::showSelfViewRequested);

    card->setHostPicture(host);
    ASSERT_TRUE(waitUntil([&] { return own->notificationCount() >= 1 && host->notificationCount() >= 1; }));
    QImage image = grabImage(back);
    EXPECT_TRUE(near(image.pixelColor(200, 200), Qt::blue));
    // The self view: 22 % of the width, 16:9, 14 px in from the bottom-right corner.
    const QRect self = card->selfView()->geometry();
    EXPECT_EQ(self.width(), 176);
    EXPECT_EQ(self.height(), 99);
    EXPECT_EQ(self.right(), 800 - 14 - 1);
    EXPECT_EQ(self.bottom(), 450 - 14 - 1);
    EXPECT_TRUE(near(image.pixelColor(self.center()), Qt::red, 12));

    card->selfViewCloseButton()->click();
    ASSERT_EQ(selfView.count(), 1);
    EXPECT_FALSE(selfView.at(0).at(0).toBool());
    card->setShowSelfView(false);
    EXPECT_FALSE(card->selfView()->isVisible());
    ASSERT_TRUE(card->meButton()->isVisible());
    EXPECT_EQ(card->meButton()->toolTip(), QString("Показать, как я выгляжу у хоста"));
    EXPECT_EQ(card->meButton()->height(), 24);
    card->meButton()->click();
    EXPECT_TRUE(selfView.at(1).at(0).toBool());

    // Back to the own programme when the host's picture goes away.
    card->setHostPicture(nullptr);
    EXPECT_FALSE(card->meButton()->isVisible());
    EXPECT_TRUE(near(grabImage(back).pixelColor(200, 200), Qt::red));
}

TEST(PreviewCardTest, LayersTakeTheirPlacesAndOrderWhateverOrderTheyArriveIn) {
    PreviewCard card(DisplayLayer::create());
    card.resize(800, 450);
    card.show();
    struct Case {
        CardLayer layer;
        QRect expected;  // for a 100 × 30 widget in the 800 × 450 card
        bool takesClicks;
    } cases[] = {
        {CardLayer::overlayEditor, {0, 0, 800, 450}, true},
        {CardLayer::callControls, {350, 450 - 14 - 30, 100, 30}, true},
        {CardLayer::waitingBanner, {350, 14, 100, 30}, true},
        {CardLayer::permissionBanner, {14, 14, 100, 30}, true},
        {CardLayer::mutedBadge, {350, 450 - 62 - 30, 100, 30}, false},
        {CardLayer::hostRequestBanner, {350, 14, 100, 30}, true},
    };
    // Handed over from the top down, they still stack from the bottom up.
    std::vector<QWidget*> widgets;
    struct Banner : QWidget {
        QSize sizeHint() const override { return {100, 30}; }
    };
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) card.setLayer(it->layer, new Banner);
    for (const Case& c : cases) {
        QWidget* widget = card.layer(c.layer);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), c.expected) << int(c.layer);
        EXPECT_EQ(widget->testAttribute(Qt::WA_TransparentForMouseEvents), !c.takesClicks) << int(c.layer);
        EXPECT_TRUE(widget->isVisible()) << int(c.layer);
        widgets.push_back(widget);
    }
    const QObjectList order = card.children();
    for (size_t i = 1; i < widgets.size(); ++i)
        EXPECT_LT(order.indexOf(widgets[i - 1]), order.indexOf(widgets[i])) << i;
    // The screen hint lies under all of them.
    EXPECT_LT(order.indexOf(card.screenHint()), order.indexOf(widgets.front()));
    EXPECT_LT(order.indexOf(card.selfView()), order.indexOf(card.screenHint()));

    // Resizing the card moves them along; a replaced layer is gone; one its owner hid stays hidden.
    card.resize(640, 360);
    EXPECT_EQ(card.layer(CardLayer::callControls)->geometry(), QRect(270, 360 - 14 - 30, 100, 30));
    QPointer<QWidget> old = card.layer(CardLayer::mutedBadge);
    auto* hidden = new Banner;
    hidden->hide();
    card.setLayer(CardLayer::mutedBadge, hidden);
    EXPECT_TRUE(old.isNull());
    EXPECT_FALSE(hidden->isVisible());
    card.setLayer(CardLayer::mutedBadge, nullptr);
    EXPECT_EQ(card.layer(CardLayer::mutedBadge), nullptr);
}

// On a card too narrow for the permission banner and a knock card side by side, the knock
// card (and the host's request) start below the permission banner, and go back up when it
// goes.
TEST(PreviewCardTest, TopBannersMakeWayForThePermissionBanner) {
    PreviewCard card(DisplayLayer::create());
    card.resize(640, 360);
    card.show();
    struct Sized : QWidget {
        explicit Sized(QSize size) : size_(size) {}
        QSize sizeHint() const override { return size_; }
        QSize size_;
    };
    auto* permission = new Sized({400, 40});
    auto* knock = new Sized({408, 60});
    auto* request = new Sized({300, 50});
    card.setLayer(CardLayer::waitingBanner, knock);
    card.setLayer(CardLayer::permissionBanner, permission);
    card.setLayer(CardLayer::hostRequestBanner, request);
    EXPECT_EQ(permission->geometry(), QRect(14, 14, 400, 40));
    EXPECT_EQ(knock->geometry(), QRect(116, 14 + 40 + 8, 408, 60));
    EXPECT_EQ(request->geometry(), QRect(170, 14 + 40 + 8, 300, 50));
    EXPECT_FALSE(knock->geometry().intersects(permission->geometry()));

    permission->hide();
    EXPECT_EQ(knock->geometry(), QRect(116, 14, 408, 60));
    permission->show();
    EXPECT_EQ(knock->geometry().top(), 14 + 40 + 8);

    // Wide enough for both side by side: nothing moves.
    card.resize(1400, 700);
    EXPECT_EQ(knock->geometry(), QRect(496, 14, 408, 60));
}

TEST(PreviewCardTest, ShadowFallsAroundTheCardIntoTheStagePadding) {
    NoAnimations still;
    QWidget window;
    QPalette palette;
    palette.setColor(QPalette::Window, Theme::bg());
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* stage = new StageView(DisplayLayer::create(), &window);
    window.resize(900, 800);
    stage->resize(900, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    pumpEvents(std::chrono::milliseconds(50));
    PreviewCard* card = stage->previewArea()->card();
    const QRect r(card->mapTo(stage, QPoint(0, 0)), card->size());
    ASSERT_EQ(r.left(), 24) << "a 16:9 card fills the width of a tall stage";
    const QImage image = grabImage(window);
    const auto darkness = [&](int x, int y) { return Theme::bg().lightness() - image.pixelColor(x, y).lightness(); };
    // Beside the card, in the stage's 24 px margin, and more below the card than above it.
    EXPECT_GE(darkness(r.left() - 8, r.center().y()), 3);
    EXPECT_GE(darkness(r.right() + 8, r.center().y()), 3);
    EXPECT_GT(darkness(r.center().x(), r.bottom() + 20), darkness(r.center().x(), r.top() - 20));
    // Far away it has faded out.
    EXPECT_LE(darkness(r.center().x(), std::min(r.bottom() + 130, 700)), 1);
}
