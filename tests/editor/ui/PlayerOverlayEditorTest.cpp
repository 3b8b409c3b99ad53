// The overlay editor's boxes and drags on a real edit session.
#include "EditorUiTestSupport.h"
#include "editor/media/TextDrawing.h"
#include "editor/ui/PlayerOverlayEditor.h"

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;
using test::makeRecording;

// --- overlay editor ------------------------------------------------------------------------

void drag(QWidget* widget, QPointF from, QPointF to, bool release = true) {
    QMouseEvent press(QEvent::MouseButtonPress, from, widget->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(widget, &press);
    QMouseEvent move(QEvent::MouseMove, to, widget->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(widget, &move);
    if (!release) return;
    QMouseEvent up(QEvent::MouseButtonRelease, to, widget->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(widget, &up);
}

TEST(PlayerOverlayGeometry, BoxesFollowTheStyleAndTheTitle) {
    const QRectF video(0, 0, 1280, 720);
    CaptionStyle phrase;
    QRectF box = captionBoxRect(phrase, video);
    EXPECT_NEAR(box.width(), 1100.8, 0.01);
    EXPECT_NEAR(box.height(), 110.93, 0.01);
    EXPECT_NEAR(box.center().x(), 640, 1e-9);
    EXPECT_NEAR(box.center().y(), 590.4, 1e-9);
    EXPECT_NEAR(box.top(), 534.93, 0.01);
    box = captionBoxRect(*CaptionStyle::preset("word"), video);
    EXPECT_NEAR(box.height(), 117.33, 0.01);
    EXPECT_NEAR(box.center().y(), 396, 1e-9);

    // A title's box is where its text is drawn: every glyph inside, and within the picture when
    // the text was fitted to it (two words at the default size would overflow a 16:9 frame).
    const struct {
        const char* text;
        double fontSize;
        NormPoint at;
    } titles[] = {
        {"ТЕКСТ", 0.28, {0.5, 0.3}},
        {"ДВА СЛОВА", 0.28, {0.5, 0.3}},
        {"ДВЕНАДЦАТЬ12 И ЕЩЁ", 0.28, {0.5, 0.5}},
        {"Я", 0.1, {0.3, 0.5}},
    };
    for (const auto& c : titles) {
        SCOPED_TRACE(c.text);
        TitleClip clip(c.text, 0, 1);
        clip.fontSize = c.fontSize;
        clip.position = c.at;
        const QRectF r = titleBoxRect(clip, video);
        ASSERT_FALSE(r.isEmpty());
        EXPECT_GE(r.left(), video.left());
        EXPECT_LE(r.right(), video.right());
        // The drawn picture, centred at the title's position: its opaque pixels lie in the box.
        const QImage drawn = TextImages(video.size()).rasterizeTitle(clip);
        ASSERT_FALSE(drawn.isNull());
        const QPointF corner(video.width() * c.at.x - drawn.width() / 2.0,
                             video.height() * c.at.y - drawn.height() / 2.0);
        QRectF ink;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (qAlpha(drawn.pixel(x, y)) > 128) ink |= QRectF(corner.x() + x, corner.y() + y, 1, 1);
        ASSERT_FALSE(ink.isEmpty());
        // The shadow below the glyphs is not part of the text.
        EXPECT_GE(ink.left(), r.left() - 2);
        EXPECT_LE(ink.right(), r.right() + 2);
        EXPECT_GE(ink.top(), r.top() - 2);
        EXPECT_NEAR(ink.width(), r.width(), 4);
    }
    // A title without text keeps a box of its height to hold on to.
    TitleClip empty("", 0, 1);
    empty.fontSize = 0.1;
    empty.position = {0.5, 0.5};
    const QRectF r = titleBoxRect(empty, video);
    EXPECT_NEAR(r.width(), 72, 0.01);
    EXPECT_NEAR(r.height(), 86.4, 0.01);
}

TEST_F(EditorSessionTest, OverlayDragsPlaceTheCaptionAndTheTitles) {
    EditProject project = test::knownProject(20);
    project.captionsEnabled = true;
    TitleClip a("ТЕКСТ", 0, 12), b("ДРУГОЙ", 0, 20);
    b.position = {0.5, 0.7};
    b.fontSize = 0.1;
    project.titles = {a, b};
    open(recording("r", project));
    PlayerOverlayEditor overlay(*session);
    overlay.resize(1280, 720);
    overlay.setVideoRect(QRectF(0, 0, 1280, 720));
    overlay.show();
    ASSERT_EQ(overlay.boxes().size(), 3u);
    EXPECT_EQ(overlay.boxes()[0].label, QStringLiteral("Субтитры"));

    const QPointF caption = captionBoxRect(project.captions, overlay.videoRect()).center();
    const QPointF titleA = titleBoxRect(a, overlay.videoRect()).center() + QPointF(0, -60);
    const struct {
        const char* name;
        QPointF from, to;
        std::function<bool(const EditProject&)> placed;
    } cases[] = {
        {"caption 72 down", caption, caption + QPointF(40, 72),
         [](const EditProject& p) { return std::abs(p.captions.position - 0.92) < 1e-9; }},
        {"caption far down stops at 0.95", QPointF(640, 662), QPointF(640, 1400),
         [](const EditProject& p) { return p.captions.position == 0.95; }},
        {"caption far up stops at 0.08", QPointF(640, 684), QPointF(640, -2000),
         [](const EditProject& p) { return p.captions.position == 0.08; }},
        {"a drag under 2 points does nothing", titleA, titleA + QPointF(1, 1),
         [&](const EditProject& p) { return p.titles[0].position == a.position; }},
        {"title moved right and down", titleA, titleA + QPointF(128, 72),
         [](const EditProject& p) {
             return std::abs(p.titles[0].position.x - 0.6) < 1e-9 && std::abs(p.titles[0].position.y - 0.4) < 1e-9;
         }},
        {"title far left stops at 0.05", titleA + QPointF(128, 72), QPointF(-3000, 288),
         [](const EditProject& p) { return p.titles[0].position.x == 0.05; }},
    };
    for (const auto& c : cases) {
        drag(&overlay, c.from, c.to);
        EXPECT_TRUE(c.placed(session->project())) << c.name;
        EXPECT_FALSE(overlay.dragStartPos()) << c.name;
    }

    // The handle resizes: 72 points down from 0.28 is 0.38, far up 0.05, far down 0.8.
    auto handle = [&] {
        return PlayerOverlayEditor::handleRect(titleBoxRect(session->project().titles[0], overlay.videoRect()))
            .center();
    };
    drag(&overlay, handle(), handle() + QPointF(0, 72));
    EXPECT_NEAR(session->project().titles[0].fontSize, 0.38, 1e-9);
    drag(&overlay, handle(), handle() + QPointF(0, -5000));
    EXPECT_EQ(session->project().titles[0].fontSize, 0.05);
    drag(&overlay, handle(), handle() + QPointF(0, 5000));
    EXPECT_EQ(session->project().titles[0].fontSize, 0.8);
    EXPECT_FALSE(overlay.dragStartSize());

    // A drag cut short: the playhead leaves the first title mid-drag, its box goes, and the
    // next drag of the other title starts from that title's own place, not the first's.
    const QPointF onA = titleBoxRect(session->project().titles[0], overlay.videoRect()).center();
    drag(&overlay, onA, onA + QPointF(64, 0), false);
    EXPECT_TRUE(overlay.dragStartPos());
    session->seek(12.0);
    EXPECT_EQ(overlay.boxes().size(), 2u);
    EXPECT_FALSE(overlay.dragStartPos());
    const NormPoint bAt = session->project().titles[1].position;
    const QPointF onB = titleBoxRect(session->project().titles[1], overlay.videoRect()).center();
    drag(&overlay, onB, onB + QPointF(128, 0));
    EXPECT_NEAR(session->project().titles[1].position.x, bAt.x + 0.1, 1e-9);
    EXPECT_NEAR(session->project().titles[1].position.y, bAt.y, 1e-9);

    // A title shows from its start up to, not at, its end.
    session->seek(11.99);
    EXPECT_EQ(overlay.boxes().size(), 3u);
    // No words: no caption box. A picture 10 points wide or less takes no pointer.
    EditProject noWords = session->project();
    noWords.words.clear();
    session->setProject(noWords);
    EXPECT_EQ(overlay.boxes().size(), 2u);
    overlay.setVideoRect(QRectF(0, 0, 10, 6));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
    overlay.setVideoRect(QRectF(0, 0, 1280, 720));
    EXPECT_FALSE(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
}  // namespace qev
