// The edit session's playback: the clock in source time, seeking, play and pause, and the
// preview rebuilt after the project changes with the playhead and the playing state kept.
#include "EditSession.h"

#include <algorithm>

namespace qev {

bool needsRender(const EditProject& project) {
    return project.captionsEnabled || !project.titles.empty() || project.exportAspect != ExportAspect::source;
}

QSizeF renderSize(ExportAspect aspect, QSizeF sourceSize) {
    switch (aspect) {
    case ExportAspect::source: return sourceSize;
    case ExportAspect::wide: return {1920, 1080};
    case ExportAspect::vertical: return {1080, 1920};
    case ExportAspect::square: return {1080, 1080};
    }
    return sourceSize;
}

namespace {

// Where the player goes for a source time: its edited time, else the start of the first kept
// range at or after it; `past` when no range lies there.
double editedTarget(const EditTimeline& timeline, double source, double past) {
    if (auto edited = timeline.editedTime(source)) return *edited;
    for (const auto& range : timeline.keptRanges()) {
        if (range.lower >= source) return *timeline.editedTime(range.lower);
    }
    return past;
}

}  // namespace

void EditSession::setCurrentWordIndex(std::optional<int> index) {
    emit willChange();
    currentWordIndex_ = index;
    emit currentWordIndexChanged();
}

std::optional<int> EditSession::wordIndex(double t) const {
    const auto& words = project_.words;
    for (std::size_t i = words.size(); i-- > 0;) {
        if (words[i].start <= t) {
            if (t <= words[i].end + 0.3) return int(i);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void EditSession::tick(double editedTime) {
    if (rebuilding_) return;
    const double source = EditTimeline(project_).sourceTime(editedTime);
    clock_.setCurrentTime(source);
    const bool playing = player_ && player_->rate() > 0;
    if (playing != clock_.isPlaying()) clock_.setPlaying(playing);
    auto index = wordIndex(source);
    if (index != currentWordIndex_) setCurrentWordIndex(index);
}

void EditSession::seek(double sourceTime) {
    const EditTimeline timeline(project_);
    const double target = editedTarget(timeline, sourceTime, timeline.editedLength());
    if (player_) player_->seek(target, true);
    // The requested time, even when the player went on to the next kept range; the next report
    // corrects it.
    clock_.setCurrentTime(sourceTime);
    setCurrentWordIndex(wordIndex(sourceTime));
}

void EditSession::seekToWord(int index) {
    if (index < 0 || index >= int(project_.words.size())) return;
    seek(project_.words[std::size_t(index)].start);
}

void EditSession::togglePlay() {
    if (!player_) return;
    if (player_->rate() > 0) {
        player_->pause();
        // A paused player sends no more reports: the clock learns it here, or the play button
        // would go on showing "pause".
        if (clock_.isPlaying()) clock_.setPlaying(false);
        return;
    }
    if (player_->hasItem() && player_->currentTime() >= player_->itemDuration() - 0.05) player_->seek(0, false);
    player_->play();
    if (player_->rate() > 0 && !clock_.isPlaying()) clock_.setPlaying(true);
}

void EditSession::rebuildPlayer(bool immediately) {
    if (previewTask_) {
        scheduler_->cancel(*previewTask_);
        previewTask_.reset();
    }
    if (!sourceURL_) return;
    emit previewRebuildRequested(immediately);
    if (!player_) return;
    const std::filesystem::path source = *sourceURL_;
    const double playhead = clock_.currentTime();
    const bool wasPlaying = player_->rate() > 0;
    previewTask_ =
        scheduler_->after(immediately ? 0.0 : rebuildDelay, [this, source, copy = project_, playhead, wasPlaying] {
            previewTask_.reset();
            rebuilding_ = true;
            const bool render = needsRender(copy);
            auto built = player_->replaceItem(source, copy, render);
            if (auto* error = std::get_if<std::string>(&built)) {
                setErrorMessage("Не удалось собрать превью: " + *error);
                rebuilding_ = false;
                return;
            }
            const QSizeF sourceSize = std::get<QSizeF>(built);
            const QSizeF picture = render ? renderSize(copy.exportAspect, sourceSize) : sourceSize;
            if (picture.height() > 0) {
                emit willChange();
                previewAspect_ = picture.width() / picture.height();
                emit previewAspectChanged();
            }
            emit willChange();
            previewRendering_ = render;
            emit previewRenderingChanged();
            // Continue where the playhead was; at the next kept range when that time is cut now.
            player_->seek(editedTarget(EditTimeline(copy), playhead, 0), true);
            if (wasPlaying) player_->play();
            rebuilding_ = false;
        });
}

}  // namespace qev
