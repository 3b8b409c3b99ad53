#include "editor/media/Exporter.h"
#include "editor/media/MediaPreviewPlayer.h"
#include "pipeline/recording/MediaProbe.h"
#include "editor/media/GeneratedRecording.h"
#include "editor/media/RenderEngine.h"
#include "editor/media/TextDrawing.h"
#include "pipeline/segmentation/SegmentationRequest.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qev {
namespace {

// Stands in for the face detector: reports the boxes the test sets.
class GivenFaces : public FaceDetector {
public:
    std::vector<QRectF> boxes;
    int calls = 0;
    std::vector<QRectF> detect(const PixelBuffer&) override {
        ++calls;
        return boxes;
    }
};

// Stands in for the segmentation model: the person fills the given fraction of the frame (a
// coarse 64x36 mask, as a model gives), or nobody is found.
class GivenPerson : public SegmentationRequest {
public:
    std::optional<QRectF> person;  // fractions of the frame
    int calls = 0;
    PixelBufferRef perform(const PixelBuffer&) override {
        ++calls;
        if (!person) return nullptr;
        auto mask = PixelBuffer::create(PixelFormat::Gray8, 64, 36);
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 64; ++x)
                mask->data()[y * mask->bytesPerRow() + x] =
                    person->contains(QPointF((x + 0.5) / 64, (y + 0.5) / 36)) ? 255 : 0;
        return mask;
    }
};

// A source picture: left half red, right half blue (opaque BGRA).
PixelBufferRef halves(int w, int h) {
    auto p = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p->data() + size_t(y) * size_t(p->bytesPerRow()));
        for (int x = 0; x < w; ++x) row[x] = x < w / 2 ? 0xffff0000u : 0xff0000ffu;
    }
    return p;
}

uint32_t pixelAt(const PixelBuffer& p, int x, int y) {
    return reinterpret_cast<const uint32_t*>(p.data() + size_t(y) * size_t(p.bytesPerRow()))[x];
}

EditProject projectOf(ExportAspect aspect, bool reframe = true) {
    EditProject project;
    project.duration = 10;
    project.exportAspect = aspect;
    project.autoReframe = reframe;
    return project;
}

TEST(RenderEngine, CropsEachFrameShape) {
    struct Case {
        QSizeF source;
        ExportAspect aspect;
        QSizeF output;
        QRectF crop;
    };
    const Case cases[] = {
        {{1920, 1080}, ExportAspect::vertical, {1080, 1920}, {656.25, 0, 607.5, 1080}},
        {{1920, 1080}, ExportAspect::square, {1080, 1080}, {420, 0, 1080, 1080}},
        {{1920, 1080}, ExportAspect::wide, {1920, 1080}, {0, 0, 1920, 1080}},
        {{1920, 1080}, ExportAspect::source, {1920, 1080}, {0, 0, 1920, 1080}},
        {{1080, 1920}, ExportAspect::wide, {1920, 1080}, {0, 656.25, 1080, 607.5}},
        {{1080, 1920}, ExportAspect::square, {1080, 1080}, {0, 420, 1080, 1080}},
        {{1918, 1080}, ExportAspect::wide, {1920, 1080}, {0, 0, 1918, 1080}},  // within 0.005: scaled only
    };
    for (const auto& c : cases) {
        RenderEngine engine(projectOf(c.aspect, false), c.source, true, nullptr, nullptr);
        EXPECT_EQ(engine.renderSize(), c.output);
        const QRectF crop = engine.cropRect(c.source, nullptr);
        EXPECT_NEAR(crop.x(), c.crop.x(), 1e-9);
        EXPECT_NEAR(crop.y(), c.crop.y(), 1e-9);
        EXPECT_NEAR(crop.width(), c.crop.width(), 1e-9);
        EXPECT_NEAR(crop.height(), c.crop.height(), 1e-9);
    }
}

TEST(RenderEngine, ReframingFollowsTheWidestFaceSmoothly) {
    auto frame = halves(192, 108);
    for (bool accurate : {false, true}) {
        auto faces = std::make_shared<GivenFaces>();
        RenderEngine engine(projectOf(ExportAspect::vertical), {192, 108}, accurate, nullptr, faces);
        const double k = accurate ? 0.15 : 0.25;
        // The wider face wins; equally wide ones keep the first.
        faces->boxes = {QRectF(0.7, 0.3, 0.1, 0.2), QRectF(0.15, 0.3, 0.1, 0.2), QRectF(0.6, 0.3, 0.05, 0.2)};
        engine.cropRect({192, 108}, frame.get());
        EXPECT_NEAR(engine.reframeCenter(), 0.5 + k * (0.75 - 0.5), 1e-12);
        faces->boxes = {QRectF(0.0, 0.3, 0.1, 0.2)};
        double expected = engine.reframeCenter();
        for (int i = 0; i < 40; ++i) {
            const QRectF crop = engine.cropRect({192, 108}, frame.get());
            expected += k * (0.05 - expected);
            EXPECT_NEAR(engine.reframeCenter(), expected, 1e-12);
            EXPECT_GE(crop.left(), 0);  // never leaves the frame
            EXPECT_NEAR(crop.width(), 60.75, 1e-9);
        }
        // No face: the centre stays.
        faces->boxes.clear();
        engine.cropRect({192, 108}, frame.get());
        EXPECT_NEAR(engine.reframeCenter(), expected, 1e-12);
        EXPECT_EQ(engine.cropRect({192, 108}, frame.get()).left(), 0);
    }
    // Off: centred, the detector never asked; a new engine starts centred.
    auto faces = std::make_shared<GivenFaces>();
    faces->boxes = {QRectF(0.0, 0.3, 0.1, 0.2)};
    RenderEngine off(projectOf(ExportAspect::vertical, false), {192, 108}, true, nullptr, faces);
    EXPECT_NEAR(off.cropRect({192, 108}, frame.get()).center().x(), 96, 1e-9);
    EXPECT_EQ(faces->calls, 0);
}

TEST(RenderEngine, RendersTheCropFollowingTheFace) {
    auto faces = std::make_shared<GivenFaces>();
    faces->boxes = {QRectF(0.85, 0.3, 0.1, 0.2)};
    RenderEngine engine(projectOf(ExportAspect::vertical), {384, 216}, false, nullptr, faces);
    engine.render(halves(384, 216), 0);  // the first frame already leans right
    PixelBufferRef out;
    for (int i = 0; i < 30; ++i) out = engine.render(halves(384, 216), i / 30.0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 1080);
    EXPECT_EQ(out->height(), 1920);
    // The crop sits on the right (blue) half.
    EXPECT_EQ(pixelAt(*out, 10, 960), 0xff0000ffu);
    EXPECT_EQ(pixelAt(*out, 1070, 960), 0xff0000ffu);
}

TEST(RenderEngine, TitlesBehindThePersonShowThePersonInFront) {
    TitleClip title("ЖЖЖЖЖЖ", 0, 5);
    title.fontSize = 0.6;
    title.color = {0, 1, 0};
    title.opacity = 1;
    title.animation = CaptionStyle::Animation::none;
    title.position = {0.5, 0.5};
    title.uppercase = false;
    struct Case {
        const char* name;
        bool behind;
        std::optional<QRectF> person;
        bool greenOnLeft, greenOnRight;
    };
    const Case cases[] = {
        {"behind, person on the left", true, QRectF(0, 0, 0.5, 1), false, true},
        {"behind, nobody found", true, std::nullopt, true, true},
        {"in front", false, QRectF(0, 0, 0.5, 1), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditProject project = projectOf(ExportAspect::source);
        title.behindPerson = c.behind;
        project.titles = {title};
        auto person = std::make_shared<GivenPerson>();
        person->person = c.person;
        RenderEngine engine(project, {640, 360}, true, person, nullptr);
        auto out = engine.render(halves(640, 360), 1.0);
        ASSERT_TRUE(out);
        int greenLeft = 0, greenRight = 0;
        for (int y = 0; y < 360; ++y)
            for (int x = 0; x < 640; ++x) {
                const uint32_t p = pixelAt(*out, x, y);
                const bool green = ((p >> 8) & 0xff) > 200 && ((p >> 16) & 0xff) < 60;
                // Away from the mask's soft edge.
                if (green && x < 300) ++greenLeft;
                if (green && x > 340) ++greenRight;
            }
        EXPECT_EQ(greenLeft > 500, c.greenOnLeft) << greenLeft;
        EXPECT_EQ(greenRight > 500, c.greenOnRight) << greenRight;
        EXPECT_EQ(person->calls, c.behind ? 1 : 0);
    }
}

// A model's mask of the left half at 16x9: stretched over the frame its edge is a ramp some
// 40 pixels wide around the picture's real edge.
class CoarsePerson : public SegmentationRequest {
public:
    PixelBufferRef perform(const PixelBuffer&) override {
        auto mask = PixelBuffer::create(PixelFormat::Gray8, 16, 9);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 16; ++x) mask->data()[y * mask->bytesPerRow() + x] = x < 8 ? 255 : 0;
        return mask;
    }
};

TEST(RenderEngine, ExportRefinesThePersonMaskOntoThePicturesEdgesThePreviewDoesNot) {
    // A block title over the whole frame, behind the person (the red left half).
    TitleClip title("██████", 0, 5);
    title.fontSize = 1.0;
    title.color = {0, 1, 0};
    title.opacity = 1;
    title.animation = CaptionStyle::Animation::none;
    title.position = {0.5, 0.5};
    title.uppercase = false;
    EditProject project = projectOf(ExportAspect::source);
    // The title's own pixels, drawn in front.
    project.titles = {title};
    RenderEngine front(project, {640, 360}, true, nullptr, nullptr);
    auto inFront = front.render(halves(640, 360), 1.0);
    title.behindPerson = true;
    project.titles = {title};

    // How much of the title shows in columns [from, to): 0 hidden behind the person, 1 whole.
    auto shown = [&](const PixelBuffer& out, int from, int to) {
        double sum = 0;
        int count = 0;
        for (int y = 0; y < 360; ++y)
            for (int x = from; x < to; ++x) {
                if (((pixelAt(*inFront, x, y) >> 8) & 0xff) < 200) continue;
                sum += double((pixelAt(out, x, y) >> 8) & 0xff) / 255.0;
                ++count;
            }
        return count > 100 ? sum / count : -1.0;
    };
    struct Case {
        const char* name;
        bool accurate;
    };
    for (const Case c : {Case{"export (accurate)", true}, Case{"preview (balanced)", false}}) {
        SCOPED_TRACE(c.name);
        RenderEngine engine(project, {640, 360}, c.accurate, std::make_shared<CoarsePerson>(), nullptr);
        auto out = engine.render(halves(640, 360), 1.0);
        ASSERT_TRUE(out);
        const double insidePerson = shown(*out, 304, 314), outsidePerson = shown(*out, 326, 336);
        ASSERT_GE(insidePerson, 0);
        ASSERT_GE(outsidePerson, 0);
        if (c.accurate) {
            // The edge sits on the picture's edge: the person hides the title right up to it.
            EXPECT_LT(insidePerson, 0.12);
            EXPECT_GT(outsidePerson, 0.88);
        } else {
            // The model's soft edge as it is.
            EXPECT_GT(insidePerson, 0.18);
            EXPECT_LT(outsidePerson, 0.82);
        }
        // Far from the edge both agree.
        EXPECT_LT(shown(*out, 100, 200), 0.05);
        EXPECT_GT(shown(*out, 440, 540), 0.95);
    }
}

TEST(RenderEngine, CaptionOnTopUntilShortlyAfterItsLastWord) {
    EditProject project = projectOf(ExportAspect::source);
    project.words = {Word("раз", 1.0, 1.4, 1), Word("два", 1.5, 2.0, 1)};
    project.captionsEnabled = true;
    project.captions.boxColor = {1, 1, 0};
    project.captions.boxOpacity = 1;
    project.captions.animation = CaptionStyle::Animation::none;
    TitleClip title("ЖЖЖЖЖЖЖЖ", 0, 5);
    title.fontSize = 0.9;
    title.color = {0, 1, 0};
    title.behindPerson = false;
    title.animation = CaptionStyle::Animation::none;
    title.position = {0.5, 0.8};
    project.titles = {title};
    RenderEngine engine(project, {640, 360}, false, nullptr, nullptr);
    auto yellowAt = [&](double t) {
        auto out = engine.render(halves(640, 360), t);
        int yellow = 0;
        const int y = int(360 * project.captions.position);
        for (int x = 0; x < 640; ++x) {
            const uint32_t p = pixelAt(*out, x, y);
            if (((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) < 60) ++yellow;
        }
        return yellow;
    };
    EXPECT_EQ(yellowAt(0.9), 0);
    EXPECT_GT(yellowAt(1.2), 20);  // the box over the title
    EXPECT_GT(yellowAt(2.1), 20);
    EXPECT_EQ(yellowAt(2.2), 0);
}

TEST(RenderEngine, AScreenOverTheDrawingLimitsShowsWhatFits) {
    // Screens joined in the window grow past the words one picture may hold, and a pasted word
    // past its characters: the screen shows its first words, the long word cut with "…",
    // exactly as a screen of just those would.
    auto projectWith = [](const std::vector<std::string>& texts) {
        EditProject project = projectOf(ExportAspect::source);
        project.duration = 60;
        project.captionsEnabled = true;
        project.captions.boxColor = {1, 1, 0};
        project.captions.boxOpacity = 1;
        project.captions.animation = CaptionStyle::Animation::none;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            project.words.push_back(Word(texts[i], 1.0 + 0.5 * double(i), 1.4 + 0.5 * double(i), 1));
            project.captionJoins.insert(project.words.back().id);
        }
        return project;
    };
    std::vector<std::string> manyWords;
    for (std::size_t i = 0; i < TextImages::kMaxCaptionWords + 16; ++i)
        manyWords.push_back("слово" + std::to_string(i));
    const std::vector<std::string> firstWords(manyWords.begin(), manyWords.begin() + TextImages::kMaxCaptionWords);
    const std::string longWord = std::string(size_t(TextImages::kMaxWordCharacters) + 200, 'w');
    const std::string cutWord = std::string(size_t(TextImages::kMaxWordCharacters) - 1, 'w') + "…";
    struct Case {
        const char* name;
        std::vector<std::string> over, fits;
    };
    const Case cases[] = {
        {"too many words", manyWords, firstWords},
        {"a word too long", {"раз", longWord, "два"}, {"раз", cutWord, "два"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditProject over = projectWith(c.over), fits = projectWith(c.fits);
        // The same identifiers, so that nothing but the texts differs.
        for (std::size_t i = 0; i < fits.words.size(); ++i) fits.words[i].id = over.words[i].id;
        fits.captionJoins = over.captionJoins;
        RenderEngine overEngine(over, {640, 360}, false, nullptr, nullptr);
        RenderEngine fitsEngine(fits, {640, 360}, false, nullptr, nullptr);
        const auto source = halves(640, 360);
        const auto drawn = overEngine.render(source, 1.6);
        const auto expected = fitsEngine.render(source, 1.6);
        int yellow = 0, differing = 0;
        for (int y = 0; y < 360; ++y) {
            for (int x = 0; x < 640; ++x) {
                const uint32_t p = pixelAt(*drawn, x, y);
                if (((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) < 60) ++yellow;
                differing += p != pixelAt(*expected, x, y) ? 1 : 0;
            }
        }
        EXPECT_GT(yellow, 200);
        EXPECT_EQ(differing, 0);
    }
}

TEST(RenderEngine, ExportDrawsCaptionsAndTheFrameShape) {
    test::TempDir dir;
    test::GeneratedRecording recording;
    ASSERT_EQ(recording.write(dir / "program.mov"), std::nullopt);
    EditProject project;
    project.duration = 6;
    project.cuts = {Cut(1.0, 2.0, Cut::Reason::manual)};
    project.words = {Word("привет", 2.2, 2.6, 1), Word("мир", 2.7, 3.1, 1)};
    project.captionsEnabled = true;
    project.captions.boxColor = {1, 0, 0};
    project.captions.boxOpacity = 1;
    project.captions.animation = CaptionStyle::Animation::none;
    project.exportAspect = ExportAspect::square;
    Exporter exporter;
    const auto out = dir / "export" / "edited.mov";
    ASSERT_EQ(exporter.exportMovie(dir / "program.mov", project, out, Exporter::Preset::h264High, {}), std::nullopt);
    const auto frames = test::decodeFrames(out);
    ASSERT_NEAR(double(frames.size()), 5 * 30, 1);
    EXPECT_EQ(frames[0].width, 1080);
    EXPECT_EQ(frames[0].height, 1080);
    // Red box (luma about 80) along the caption's row while a word is on screen (edited 1.3 s
    // is source 2.3 s), none before the first word.
    auto boxPixels = [&](const test::DecodedFrame& f) {
        const int y = int(f.height * project.captions.position);
        int n = 0;
        for (int x = 0; x < f.width; ++x) {
            const int l = f.luma[size_t(y) * size_t(f.width) + size_t(x)];
            if (l > 60 && l < 110) ++n;
        }
        return n;
    };
    EXPECT_LT(boxPixels(frames[30]), 20);  // a few at the bars' scaled edges
    EXPECT_GT(boxPixels(frames[39]), 100);
}

TEST(RenderEngine, ThePreviewShowsTheDrawnPicture) {
    test::TempDir dir;
    test::GeneratedRecording recording;
    recording.frames = 60;
    ASSERT_EQ(recording.write(dir / "program.mov"), std::nullopt);
    EditProject project;
    project.duration = 2;
    project.exportAspect = ExportAspect::square;
    MediaPreviewPlayer player(MediaPreviewPlayer::Options{false, {}});
    auto built = player.replaceItem(dir / "program.mov", project, true);
    ASSERT_TRUE(std::holds_alternative<QSizeF>(built));
    EXPECT_EQ(std::get<QSizeF>(built), QSizeF(320, 240));  // the source's size; the session derives the shape
    player.seek(0.5, true);
    ASSERT_TRUE(player.currentFrame());
    EXPECT_EQ(player.currentFrame()->width(), 1080);
    EXPECT_EQ(player.currentFrame()->height(), 1080);
}

TEST(RenderEngine, TurnedSourcesAreDrawnUpright) {
    test::TempDir dir;
    test::GeneratedRecording recording;
    recording.frames = 30;
    recording.transform = QTransform().rotate(90);
    ASSERT_EQ(recording.write(dir / "turned.mov"), std::nullopt);
    auto built = EditComposition::build(dir / "turned.mov", {{0, 1}});
    ASSERT_TRUE(std::holds_alternative<EditComposition>(built));
    EXPECT_EQ(std::get<EditComposition>(built).renderSize, QSizeF(240, 320));
    EXPECT_EQ(std::get<EditComposition>(built).info.quarterTurns(), 1);

    EditProject project;
    project.duration = 1;
    for (bool captions : {false, true}) {
        SCOPED_TRACE(captions ? "drawn" : "plain");
        project.captionsEnabled = captions;
        const auto out = dir / (captions ? "drawn.mov" : "plain.mov");
        ASSERT_EQ(Exporter().exportMovie(dir / "turned.mov", project, out, Exporter::Preset::h264High, {}),
                  std::nullopt);
        const auto probed = test::probe(out);
        ASSERT_TRUE(probed);
        // The plain export keeps the stored picture and its turn; the drawn one is upright.
        EXPECT_EQ(probed->streams[0].width, captions ? 240 : 320);
        EXPECT_EQ(probed->streams[0].height, captions ? 320 : 240);
        EXPECT_EQ(probed->streams[0].displayMatrix.has_value(), !captions);
        if (captions) {
            // Turned clockwise, the source's right edge is the bottom: frame 1 lights only its
            // rightmost bar, so only the bottom rows are bright.
            const auto frames = test::decodeFrames(out);
            ASSERT_GT(frames.size(), 1u);
            EXPECT_GT(frames[1].luma[size_t(305) * 240 + 120], 180);
            EXPECT_LT(frames[1].luma[size_t(15) * 240 + 120], 60);
        }
    }
}

}  // namespace
}  // namespace qev
