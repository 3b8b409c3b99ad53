#pragma once

#include "EditProject.h"

#include <QSizeF>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace qev {

// The preview player as the edit session drives it: it plays the recording with the cuts left
// out, on edited time. The media layer provides the real one; every call is on the main thread.
class PreviewPlayer {
public:
    virtual ~PreviewPlayer() = default;

    // Calls `report` with the player's edited time every `interval` seconds of playback, on the
    // main thread; an empty function stops the reports. The player pauses at the end of its item.
    virtual void observeTime(double interval, std::function<void(double)> report) = 0;

    virtual bool hasItem() const = 0;
    // Above 0 while playing.
    virtual double rate() const = 0;
    // Edited seconds.
    virtual double currentTime() const = 0;
    virtual double itemDuration() const = 0;
    // Zero tolerance when `exact`, the player's default otherwise. Returns when the seek is done.
    virtual void seek(double editedTime, bool exact) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Builds the preview of `project` (its kept ranges of `source` laid end to end, drawn by the
    // render engine when `render`) and makes it the player's item. Gives the source picture
    // size, or the error's description when it cannot be built; the old item then stays.
    virtual std::variant<QSizeF, std::string> replaceItem(const std::filesystem::path& source,
                                                          const EditProject& project, bool render) = 0;
    // Pauses and lets go of the item and of every file it reads (a disk they lie on can then be
    // taken away); no item until the next replaceItem().
    virtual void clearItem() = 0;
};

// Whether the preview and the export are drawn by the render engine: captions on, any title, or
// a frame shape other than the source's.
bool needsRender(const EditProject& project);
// The size the render engine draws for the project's frame shape.
QSizeF renderSize(ExportAspect aspect, QSizeF sourceSize);

}  // namespace qev
