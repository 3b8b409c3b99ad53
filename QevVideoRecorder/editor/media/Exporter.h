#pragma once

#include "EditComposition.h"
#include "SourceTracks.h"
#include "editor/core/EditProject.h"
#include "platform/PixelBuffer.h"

#include <QSize>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qev {

// Draws the edited picture of one frame (captions, titles, the frame shape) over a decoded
// source frame. The exporter calls it on its own thread, one frame at a time.
class FrameRenderer {
public:
    virtual ~FrameRenderer() = default;
    // Size of the pictures render() makes.
    virtual QSize outputSize() const = 0;
    // `source` is the source frame in BGRA, upright; `sourceTime` and `editedTime` in seconds.
    virtual PixelBufferRef render(const PixelBufferRef& source, double sourceTime, double editedTime) = 0;
};

// Why an export failed: `text` for the user, in Russian; `why`, the technical reason, for the log.
struct ExportFailure {
    std::string text;
    std::string why;
};

// Writes the edited movie: the kept ranges of the source laid end to end, re-encoded for
// quality (ExportEncoding) into a QuickTime movie. The movie is written beside the target under a
// temporary name and moved over the target only once complete, so a failed or cancelled export
// leaves an earlier export untouched and no partial file behind.
class Exporter {
public:
    enum class Preset { hevcMax, h264High };
    using Progress = std::function<void(double)>;
    using RendererFactory =
        std::function<std::unique_ptr<FrameRenderer>(const EditProject& project, QSizeF sourceSize)>;

    Exporter() = default;

    // The composition of `source` for the kept ranges (the preview builds the same one).
    static std::variant<EditComposition, std::string> composition(const std::filesystem::path& source,
                                                                  const std::vector<SourceRange>& keptRanges) {
        return EditComposition::build(source, keptRanges);
    }

    // Runs on the calling thread until the movie is complete; `progress` is called from a
    // thread of the exporter's every 0.25 s and with 1.0 once the movie is in place. Returns
    // the failure's description for the user, in Russian ("Экспорт в этом формате недоступен"
    // when no encoder opens for the preset), nothing on success; the technical reason goes to
    // the system log.
    std::optional<std::string> exportMovie(const std::filesystem::path& source, const EditProject& project,
                                           const std::filesystem::path& to, Preset preset, const Progress& progress);

    // Stops a running export from any thread; it then fails and leaves no file. A cancelled
    // exporter stays cancelled, so a cancel that comes just before the export starts still counts.
    void cancel() { cancelled_.store(true); }

    // Makes the picture stage of projects that need rendering (tests inject their own); by
    // default a render engine with the installed models.
    void setRendererFactory(RendererFactory factory) { rendererFactory_ = std::move(factory); }
    // Test hook: asked before each video frame goes to the writer; a text fails the export there.
    void setFaultInjection(std::function<std::optional<std::string>(int64_t frame)> fault) {
        fault_ = std::move(fault);
    }

    // Test hook: encoders for which it answers false count as missing on this machine.
    void setEncoderFilter(std::function<bool(const std::string& name)> available) {
        encoderFilter_ = std::move(available);
    }
    // Test hook: the cores the export may use, instead of those of this process.
    void setCoresForTest(double cores) { coresForTest_ = cores; }

    // The encoder the last export used ("libx264", "libx265", "hevc_vaapi" ...) and its preset
    // (software encoders only).
    std::string videoEncoder() const;
    std::string videoPreset() const;

    static std::string cancelledDescription() { return "Экспорт отменён"; }

private:
    std::optional<ExportFailure> run(const std::filesystem::path& source, const EditProject& project,
                                     const std::filesystem::path& to, Preset preset, const Progress& progress);
    bool encoderAvailable(const std::string& name) const;
    // The software preset for this export: measured on frames of the edit against the cores
    // left beside the decoding.
    std::string choosePreset(const EditComposition& comp, VideoTrackReader& video, const std::string& encoder, int crf,
                             int width, int height);

    std::atomic<bool> cancelled_{false};
    std::function<bool(const std::string&)> encoderFilter_;
    std::optional<double> coresForTest_;
    RendererFactory rendererFactory_;
    std::function<std::optional<std::string>(int64_t)> fault_;
    mutable std::mutex mutex_;
    std::string videoEncoder_;
    std::string videoPreset_;
};

template <>
struct EnumRawValues<Exporter::Preset> {
    static constexpr std::array<std::string_view, 2> names{"hevcMax", "h264High"};
};

}  // namespace qev
