#pragma once

#include "call/session/RecordingUpload.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qev::test {

// Counts the times a folder's upload resume record is put in place, as the kernel reports them.
class RecordReplacements {
public:
    explicit RecordReplacements(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The temporary files' creation is watched too: the kernel merges an event into the one
        // before it when the two are alike, and a write creates one before each rename.
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RecordReplacements() {
        if (fd_ >= 0) ::close(fd_);
    }
    RecordReplacements(const RecordReplacements&) = delete;
    RecordReplacements& operator=(const RecordReplacements&) = delete;

    bool watching() const { return fd_ >= 0; }
    // Since the last call.
    size_t count() {
        size_t n = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return n;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
                    std::string(event->name) == upload::kResumeFileName)
                    ++n;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
};

}  // namespace qev::test
