/*
 * Sends FFmpeg's log output to the diagnostic log. install lowers the library's level to warnings
 * and registers callback. callback formats each message, takes the item name of the logging object
 * when there is one, and hands both to lineFor, which strips trailing line breaks, escapes both
 * parts with PeerText::forLog and adds the prefix.
 */
#include "LibraryLog.h"

#include "call/session/PeerText.h"
#include "settings/NetLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>

namespace qev::LibraryLog {

namespace {

void callback(void* object, int level, const char* format, va_list arguments) {
    // In FFmpeg, lower levels are more severe, so info, verbose and debug messages are dropped
    // before any formatting is done.
    if (level > AV_LOG_WARNING) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string name;
    if (object) {
        // Every object that logs starts with its class, which names it.
        AVClass* const* avClass = static_cast<AVClass* const*>(object);
        // Objects without an item_name function log with no name.
        if (*avClass && (*avClass)->item_name) name = (*avClass)->item_name(object);
    }
    const std::string line = lineFor(level, name, text);
    if (!line.empty()) NetLog::write(line);
}

}  // namespace

std::string lineFor(int level, const std::string& name, const std::string& text) {
    if (level > AV_LOG_WARNING) return {};
    std::string body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    if (body.empty()) return {};
    return "ffmpeg: " + (name.empty() ? std::string() : "[" + PeerText::forLog(name) + "] ") + PeerText::forLog(body);
}

void install() {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(callback);
}

}  // namespace qev::LibraryLog
