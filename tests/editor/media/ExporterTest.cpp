/*
 * Tests for the exporter, which turns a source recording and a project's cuts into an edited
 * movie. Each test sets the exporter's hooks first (core count, encoder filter, fault injection,
 * cancel), then calls exportMovie on the fixture's generated recording or on small recordings it
 * writes itself. It then checks the output: probed streams and durations, decoded frames whose bar
 * number names the source frame, and tone-burst onsets for sync. Failures come back as a Russian
 * message in the optional result, with the technical reason on stderr, and the folder is checked
 * for leftover files.
 */
#include "editor/media/Exporter.h"
#include "editor/media/GeneratedRecordingTest.h"
#include "pipeline/recording/MediaProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace qev {
namespace {

// Builds a cut over start to end seconds; every cut in these tests is manual.
Cut cut(double start, double end) { return Cut(start, end, Cut::Reason::manual); }

// Returns the file names directly inside dir, sorted so they can be compared as a whole vector
// whatever order the directory yields them in.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ExporterTest : public test::GeneratedRecordingTest {
protected:
    // A six-second project whose cuts are stored out of order, with 2.5–2.9 lying inside 2.2–3.0,
    // so keptRanges must sort and merge them.
    static EditProject projectWithCuts() {
        EditProject project;
        project.duration = 6.0;
        // Unsorted and overlapping, as the editor may store them.
        project.cuts = {cut(2.2, 3.0), cut(1.0, 1.5), cut(4.1, 4.4), cut(2.5, 2.9)};
        return project;
    }
};

// Both the callback and the test's checks lock the mutex, so values appended by the exporter are
// read whole.
struct ProgressLog {
    std::mutex mutex;
    std::vector<double> values;
    // The callback captures this, so the log has to outlive every export that reports to it.
    Exporter::Progress callback() {
        return [this](double v) {
            std::lock_guard lock(mutex);
            values.push_back(v);
        };
    }
};

TEST_F(ExporterTest, ExportsTheKeptRangesFrameByFrameInSync) {
    const EditProject project = projectWithCuts();
    const auto kept = project.keptRanges();
    double keptSum = 0;
    for (const auto& r : kept) keptSum += r.length();
    // The overlapping cuts count once: 6 − 0.5 (1.0–1.5) − 0.8 (2.2–3.0) − 0.3 (4.1–4.4) = 4.4 s
    // kept.
    ASSERT_NEAR(keptSum, 6.0 - 0.5 - 0.8 - 0.3, 1e-9);

    // The output goes into its own subfolder, so the listing at the end sees only what the export
    // left there.
    const auto out = *dir_ / "export" / "edited.mov";
    ProgressLog progress;
    Exporter exporter;
    ASSERT_EQ(exporter.exportMovie(source(), project, out, Exporter::Preset::h264High, progress.callback()),
              std::nullopt);
    EXPECT_EQ(exporter.videoEncoder(), "libx264");

    // Streams and durations as a player reads them.
    const auto probed = test::probe(out);
    ASSERT_TRUE(probed);
    ASSERT_EQ(probed->streams.size(), 2u);
    const auto& video = probed->streams[0];
    const auto& audio = probed->streams[1];
    EXPECT_EQ(video.type, "video");
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_EQ(audio.type, "audio");
    EXPECT_EQ(audio.codec, "aac");
    const double frame = 1.0 / 30;
    // Each stream may differ from the kept length by at most one frame at 30 fps.
    EXPECT_NEAR(video.duration, keptSum, frame);
    EXPECT_NEAR(audio.duration, keptSum, frame);

    // Every exported frame is the source frame on screen at its edited time: nothing frozen or
    // skipped inside a range, and each cut is a clean jump.
    const auto frames = test::decodeFrames(out);
    // About 4.4 × 30 = 132 frames, give or take one.
    ASSERT_NEAR(double(frames.size()), keptSum * 30, 1.0);
    auto comp = std::get<EditComposition>(Exporter::composition(source(), kept));
    int jumps = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        // The expected frame is the source time at edited k/30, times 30, floored. The 1e-4 keeps
        // a time such as 1.5 s, computed as 44.99999, from flooring to the frame before. For
        // example, edited 1.0 s falls just after the first cut, at source 1.5 s, so export frame
        // 30 shows source frame 45.
        const int expected = int(std::floor(comp.sourceTime(double(k) / 30) * 30 + 1e-4));
        EXPECT_EQ(frames[k].number, expected) << "frame " << k;
        EXPECT_NEAR(frames[k].time, double(k) / 30, 1e-3);
        if (k > 0) {
            EXPECT_GT(frames[k].number, frames[k - 1].number) << "frozen at " << k;
            // A number that is not the previous one plus one is a jump over a cut, so N kept
            // ranges give exactly N − 1 jumps.
            if (frames[k].number != frames[k - 1].number + 1) ++jumps;
        }
    }
    EXPECT_EQ(jumps, int(kept.size()) - 1);

    // Each tone burst sounds with the frame that carried it in the source.
    const auto onsets = test::burstOnsets(out);
    int checked = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        // Only frames whose source number is a multiple of kBurstEvery carried a tone burst, so
        // only they are matched against the onsets.
        if (frames[k].number % test::GeneratedRecording::kBurstEvery != 0) continue;
        const double t = double(k) / 30;
        // This is the onset nearest in absolute time. With no onsets it returns end(), which fails
        // the assertion below.
        auto nearest = std::min_element(onsets.begin(), onsets.end(),
                                        [t](double a, double b) { return std::abs(a - t) < std::abs(b - t); });
        ASSERT_NE(nearest, onsets.end());
        EXPECT_LT(std::abs(*nearest - t), frame) << "burst of source frame " << frames[k].number;
        ++checked;
    }
    // Requiring at least eight matched bursts keeps the sync check from passing with too few
    // samples.
    EXPECT_GE(checked, 8);

    // Progress rises and ends with 1.
    std::lock_guard lock(progress.mutex);
    ASSERT_FALSE(progress.values.empty());
    EXPECT_EQ(progress.values.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
    // Only the finished movie is left in the folder, with no working files beside it.
    EXPECT_EQ(filesIn(out.parent_path()), std::vector<std::filesystem::path>{"edited.mov"});
}

// A single cut of 0.4–1.0 s from a 3 s recording leaves 2.4 s, and every stream, video and both
// audio tracks, must last that long. A source without video yields one aac stream.
TEST_F(ExporterTest, PresetsChooseTheCodecAndEveryTrackIsCutAlike) {
    test::TempDir dir;
    test::GeneratedRecording two;
    two.audioTracks = 2;
    two.frames = 90;
    ASSERT_EQ(two.write(dir / "two.mov"), std::nullopt);
    test::GeneratedRecording soundOnly;
    soundOnly.video = false;
    soundOnly.frames = 90;
    ASSERT_EQ(soundOnly.write(dir / "sound.mov"), std::nullopt);

    EditProject project;
    project.duration = 3;
    project.cuts = {Cut(0.4, 1.0, Cut::Reason::manual)};
    struct Case {
        const char* source;
        Exporter::Preset preset;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"two.mov", Exporter::Preset::h264High, {"h264", "aac", "aac"}},
        {"two.mov", Exporter::Preset::hevcMax, {"hevc", "aac", "aac"}},
        {"sound.mov", Exporter::Preset::h264High, {"aac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::string(rawValue(c.preset)));
        const auto out = dir / "export" / "out.mov";
        Exporter exporter;
        ASSERT_EQ(exporter.exportMovie(dir / c.source, project, out, c.preset, {}), std::nullopt);
        const auto probed = test::probe(out);
        ASSERT_TRUE(probed);
        ASSERT_EQ(probed->streams.size(), c.codecs.size());
        for (size_t i = 0; i < c.codecs.size(); ++i) {
            EXPECT_EQ(probed->streams[i].codec, c.codecs[i]);
            EXPECT_NEAR(probed->streams[i].duration, 2.4, 1.0 / 30);
        }
        if (c.codecs.size() == 3) {
            const auto frames = test::decodeFrames(out);
            ASSERT_FALSE(frames.empty());
            // Export frame 12 is edited 0.4 s, the first frame after the cut; the cut ends at
            // source 1.0 s, which is frame 30.
            EXPECT_EQ(frames[12].number, 30);  // the first frame after the cut
        }
    }
}

// The encoder's own record of its settings, which x264 and x265 write into the stream.
std::string encoderOptions(const std::filesystem::path& movie, const std::string& marker) {
    // Searches the file's raw bytes for marker and returns the text from there up to the next NUL
    // byte. It returns an empty string when the marker is absent.
    const std::string bytes = test::readFile(movie);
    const size_t at = bytes.find(marker);
    if (at == std::string::npos) return {};
    const size_t end = bytes.find('\0', at);
    // If no NUL follows, end is npos, and min clamps the length to the end of the file.
    return bytes.substr(at, std::min(end, bytes.size()) - at);
}

TEST_F(ExporterTest, ExportEncodesForQualityWithAPresetThatKeepsPace) {
    // An export is encoded at constant quality with B-frames, never with the recorder's
    // real-time settings; the preset is the slowest the measured encoder speed allows. A busy
    // machine makes it slower, never worse: no preset past veryfast, the High profile and the
    // same quality however few cores are left.
    struct Case {
        const char* name;
        Exporter::Preset preset;
        double cores;
        const char* encoder;
        const char* marker;
        std::vector<std::string> options;
        std::string expectedPreset;
        std::string profile;
    };
    // A core count of 1000 or 0.0001 pushes the preset choice to its two ends: medium with cores
    // to spare, and veryfast at the floor. The quality settings and profile expected are the same
    // in both cases.
    const Case cases[] = {
        {"h264, cores to spare",
         Exporter::Preset::h264High,
         1000,
         "libx264",
         "x264 - core",
         {"rc=crf", "crf=20.0", "bframes=3", "b_pyramid=", "cabac=1", "8x8dct=1"},
         "medium",
         "High"},
        {"h264, no cores to speak of",
         Exporter::Preset::h264High,
         0.0001,
         "libx264",
         "x264 - core",
         {"rc=crf", "crf=20.0", "bframes=3", "cabac=1", "8x8dct=1"},
         "veryfast",
         "High"},
        {"hevc in software",
         Exporter::Preset::hevcMax,
         1000,
         "libx265",
         "x265 (build",
         {"rc=crf", "crf=22.0", "bframes=3"},
         "medium",
         "Main"},
        {"hevc in software, no cores to speak of",
         Exporter::Preset::hevcMax,
         0.0001,
         "libx265",
         "x265 (build",
         {"rc=crf", "crf=22.0", "bframes=3"},
         "veryfast",
         "Main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto out = dir / "out.mov";
        Exporter exporter;
        // Overrides the core count that the preset choice is measured against.
        exporter.setCoresForTest(c.cores);
        // Hardware encoders would not say which preset or quality they used.
        exporter.setEncoderFilter([](const std::string& name) { return name.rfind("lib", 0) == 0; });
        ASSERT_EQ(exporter.exportMovie(source(), projectWithCuts(), out, c.preset, {}), std::nullopt);
        EXPECT_EQ(exporter.videoEncoder(), c.encoder);
        EXPECT_EQ(exporter.videoPreset(), c.expectedPreset);
        const std::string options = encoderOptions(out, c.marker);
        ASSERT_FALSE(options.empty());
        for (const auto& option : c.options) EXPECT_NE(options.find(option), std::string::npos) << option;
        // Sliced threading must not appear in the encoder's settings string.
        EXPECT_EQ(options.find("sliced_threads=1"), std::string::npos);
        const auto probed = test::probe(out);
        ASSERT_TRUE(probed);
        ASSERT_FALSE(probed->streams.empty());
        EXPECT_EQ(probed->streams[0].profile, c.profile);
        // Frames still come out in order and in full after reordering.
        const auto frames = test::decodeFrames(out);
        const auto kept = projectWithCuts().keptRanges();
        double keptSum = 0;
        for (const auto& r : kept) keptSum += r.length();
        ASSERT_NEAR(double(frames.size()), keptSum * 30, 1.0);
        // Strictly rising numbers show that B-frame reordering is undone on decode, with no frame
        // repeated or lost.
        for (size_t k = 1; k < frames.size(); ++k) EXPECT_GT(frames[k].number, frames[k - 1].number) << k;
    }
}

// A first, good export is kept as a reference. A second export with one more cut then fails or is
// cancelled at frame 40, and the file on disk must still match the reference byte for byte.
TEST_F(ExporterTest, FailedOrCancelledExportKeepsTheEarlierOne) {
    test::TempDir dir;
    const auto out = dir / "export" / "edited.mov";
    EditProject project = projectWithCuts();
    Exporter first;
    ASSERT_EQ(first.exportMovie(source(), project, out, Exporter::Preset::h264High, {}), std::nullopt);
    const std::string earlier = test::readFile(out);
    ASSERT_FALSE(earlier.empty());

    project.cuts.push_back(cut(0.0, 0.5));
    struct Case {
        const char* name;
        bool cancel;
    };
    for (const Case c : {Case{"writer failure", false}, Case{"cancel", true}}) {
        SCOPED_TRACE(c.name);
        Exporter exporter;
        // The hook receives a frame number. At frame 40 it either cancels the exporter and reports
        // no error, or returns a writer error string; other frames pass through.
        exporter.setFaultInjection([&](int64_t frame) -> std::optional<std::string> {
            if (frame != 40) return std::nullopt;
            if (c.cancel) {
                exporter.cancel();
                return std::nullopt;
            }
            return std::string("No space left on device");
        });
        // stderr is captured because the technical reason is logged there, while the result holds
        // only the user's message.
        testing::internal::CaptureStderr();
        ProgressLog progress;
        const auto result =
            exporter.exportMovie(source(), project, out, Exporter::Preset::h264High, progress.callback());
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result);
        // The user reads Russian; the technical reason is in the log.
        EXPECT_EQ(*result, c.cancel ? Exporter::cancelledDescription() : "На диске не хватает места");
        if (!c.cancel) {
            EXPECT_NE(log.find("failed: No space left on device"), std::string::npos) << log;
        }
        EXPECT_EQ(test::readFile(out), earlier);
        EXPECT_EQ(filesIn(out.parent_path()), std::vector<std::filesystem::path>{"edited.mov"});
        if (c.cancel) {
            // Once cancelled, the same exporter refuses a later export with the cancel message and
            // still leaves the earlier file untouched.
            EXPECT_EQ(exporter.exportMovie(source(), project, out, Exporter::Preset::h264High, {}),
                      Exporter::cancelledDescription());
            EXPECT_EQ(test::readFile(out), earlier);
        }
        std::lock_guard lock(progress.mutex);
        // No progress report from a failed or cancelled run reaches 1.
        for (double v : progress.values) EXPECT_LT(v, 1.0);
    }
}

TEST_F(ExporterTest, NoEncoderForTheFormatSaysSoInRussian) {
    struct Case {
        Exporter::Preset preset;
        std::string missing;  // encoders whose name starts so are made unavailable
        std::string logged;
    };
    const Case cases[] = {
        {Exporter::Preset::h264High, "libx264", "H.264: "},
        {Exporter::Preset::hevcMax, "", "HEVC: "},  // neither hardware nor libx265
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.preset)));
        test::TempDir dir;
        Exporter exporter;
        // For h264 the filter hides encoders whose names start with libx264. For hevc, missing is
        // empty, and a starts-with test on "" would hide every encoder, so names are matched on
        // "265" and "hevc" instead.
        exporter.setEncoderFilter([&](const std::string& name) {
            if (c.preset == Exporter::Preset::hevcMax)
                return name.find("265") == std::string::npos && name.find("hevc") == std::string::npos;
            return name.rfind(c.missing, 0) != 0;
        });
        testing::internal::CaptureStderr();
        const auto result = exporter.exportMovie(source(), projectWithCuts(), dir / "export" / "out.mov", c.preset, {});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, std::optional<std::string>("Экспорт в этом формате недоступен"));
        // The log names the output file and starts the reason with the format.
        EXPECT_NE(log.find("export of out.mov failed: " + c.logged), std::string::npos) << log;
        // Nothing is left in the export folder.
        EXPECT_TRUE(filesIn(dir / "export").empty());
    }
}

TEST_F(ExporterTest, UnwritableFolderOrSourceFailsWithoutAFile) {
    test::TempDir dir;
    {
        // An empty file named plain stands where a folder would have to be made, so writing
        // plain/out.mov cannot succeed.
        std::FILE* f = std::fopen((dir / "plain").c_str(), "w");
        std::fclose(f);
    }
    Exporter exporter;
    // A folder that cannot be made (a file stands in the way).
    auto result =
        exporter.exportMovie(source(), projectWithCuts(), dir / "plain" / "out.mov", Exporter::Preset::h264High, {});
    EXPECT_EQ(result, std::optional<std::string>("Не удалось записать файл"));
    // A source that is not a movie.
    result = exporter.exportMovie(dir / "plain", projectWithCuts(), dir / "out.mov", Exporter::Preset::h264High, {});
    EXPECT_EQ(result, std::optional<std::string>("Не удалось прочитать запись"));
    // After both failures the folder holds only plain.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::filesystem::path>{"plain"});
}

}  // namespace
}  // namespace qev
