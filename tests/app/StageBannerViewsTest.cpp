// The call banners of the stage on their own: the host's request with its two answers, and
// the muted badge that lets clicks through to what lies under it.

#include "PreviewCard.h"
#include "StageBanners.h"

#include "ui/kit/KitTestSupport.h"

#include <gtest/gtest.h>

#include <QGraphicsEffect>
#include <QSignalSpy>

#include "support/TestSupport.h"

#include <chrono>

using namespace qev;
using namespace qev::test;

// Each case sets one request on a fresh banner, checks its icon and texts, then presses both
// buttons: accept must emit the same request exactly once, and later must emit postponed without a
// further accepted signal.
TEST(StageBannerViews, HostRequestBannerAsksAndAnswers) {
    struct Case {
        HostRequest request;
        const char* icon;
        const char* text;
        const char* accept;
    };
    const Case cases[] = {
        {HostRequest::unmute, "mic.fill", "Ведущий просит включить микрофон", "Включить микрофон"},
        {HostRequest::camera, "video.fill", "Ведущий просит включить камеру", "Включить камеру"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HostRequestBanner banner;
        banner.setRequest(c.request);
        EXPECT_EQ(banner.iconName(), QString(c.icon));
        EXPECT_EQ(banner.text(), QString::fromUtf8(c.text));
        EXPECT_EQ(banner.acceptButton()->text(), QString::fromUtf8(c.accept));
        EXPECT_EQ(banner.laterButton()->text(), QString("Позже"));
        // The whole text fits on its line.
        banner.resize(banner.sizeHint());
        // This only bounds the banner's size hint from below by the accept button's hint plus 100
        // px; the text's own width is not measured.
        EXPECT_GE(banner.sizeHint().width(), banner.acceptButton()->sizeHint().width() + 100);

        QSignalSpy accepted(&banner, &HostRequestBanner::accepted);
        QSignalSpy postponed(&banner, &HostRequestBanner::postponed);
        banner.acceptButton()->click();
        ASSERT_EQ(accepted.count(), 1);
        // The accepted signal's first argument is read back as a HostRequest and must equal the
        // request set on this banner.
        EXPECT_EQ(accepted.last().at(0).value<HostRequest>(), c.request);
        banner.laterButton()->click();
        EXPECT_EQ(postponed.count(), 1);
        EXPECT_EQ(accepted.count(), 1) << "later leaves the microphone and camera alone";
    }
}

TEST(StageBannerViews, MutedBadgeLetsClicksThrough) {
    // The 800 x 450 card places the badge as its muted-badge layer, so the geometry checks below
    // test the card's placement, not the badge alone.
    PreviewCard card(DisplayLayer::create());
    card.resize(800, 450);
    auto* badge = new MutedBadge;
    card.setLayer(CardLayer::mutedBadge, badge);
    EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(MutedBadge::text(), QString("Твой микрофон выключен — собеседники тебя не слышат"));
    // Bottom centre, 62 px above the bottom edge.
    EXPECT_EQ(badge->geometry().bottom(), 450 - 62 - 1);
    EXPECT_NEAR(badge->geometry().center().x(), 400, 1);
}

TEST(StageBannerViews, BannersSlideInAndOutAndEndWithoutAnEffect) {
    QWidget parent;
    parent.resize(400, 200);
    auto* badge = new MutedBadge(&parent);
    badge->hide();
    parent.show();
    // The animated path is under test here, so animations must be on, or the show and hide below
    // would apply at once.
    ASSERT_TRUE(Animations::enabled());
    setShownAnimated(badge, true, Qt::BottomEdge);
    EXPECT_TRUE(badge->isVisible()) << "shown at once, fading in";
    EXPECT_NE(badge->graphicsEffect(), nullptr);
    // The graphics effect exists only while the badge is moving; its removal marks the end of the
    // slide.
    ASSERT_TRUE(waitUntil([&] { return badge->graphicsEffect() == nullptr; }, std::chrono::seconds(5)));
    EXPECT_TRUE(badge->isVisible());

    setShownAnimated(badge, false, Qt::BottomEdge);
    EXPECT_TRUE(badge->isVisible()) << "still there while it fades out";
    // Shown again half-way: the last word wins.
    setShownAnimated(badge, true, Qt::BottomEdge);
    ASSERT_TRUE(waitUntil([&] { return badge->graphicsEffect() == nullptr; }, std::chrono::seconds(5)));
    EXPECT_TRUE(badge->isVisible());
    setShownAnimated(badge, false, Qt::BottomEdge);
    // A finished fade-out leaves the badge hidden with its effect removed as well.
    ASSERT_TRUE(waitUntil([&] { return badge->isHidden(); }, std::chrono::seconds(5)));
    EXPECT_EQ(badge->graphicsEffect(), nullptr);

    // Without animations the change is immediate.
    NoAnimations still;
    setShownAnimated(badge, true, Qt::TopEdge);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->graphicsEffect(), nullptr);
}
