#pragma once

#include "EditComposition.h"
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

// Writes the edited movie: the kept ranges of the source laid end to end, re-encoded with the
// recorder's encoders into a QuickTime movie. The movie is written beside the target under a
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
    // the failure's description, nothing on success.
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

    // The encoder the last export used ("libx264", "libx265", "hevc_vaapi" ...).
    std::string videoEncoder() const;

    static std::string cancelledDescription() { return "Экспорт отменён"; }

private:
    std::atomic<bool> cancelled_{false};
    RendererFactory rendererFactory_;
    std::function<std::optional<std::string>(int64_t)> fault_;
    mutable std::mutex mutex_;
    std::string videoEncoder_;
};

template <>
struct EnumRawValues<Exporter::Preset> {
    static constexpr std::array<std::string_view, 2> names{"hevcMax", "h264High"};
};

}  // namespace qev
