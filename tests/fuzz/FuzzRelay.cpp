// What a relay server sends: the reply line of a dial, and the lines of a host's control
// channel, arriving in reads of any size.
#include "FuzzCheck.h"

#include "call/transport/RelayDial.h"
#include "call/transport/RelayEndpoint.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pieces = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The reply: read byte by byte up to a line feed, at most 64 bytes.
    std::string_view reply = text.substr(0, std::min(text.find('\n'), RelayDial::kMaxReplyBytes));
    const QByteArray raw(reply.data(), qsizetype(reply.size()));
    if (auto error = RelayDial::interpretReply(QString::fromUtf8(raw).toStdString())) {
        QEV_FUZZ_CHECK(!error->errorDescription().empty() || error->kind() == RelayError::Kind::failed);
    }

    // The control channel, in reads whose sizes the first byte picks.
    RelayLines lines;
    size_t at = 0, read = 0;
    bool open = true;
    while (at < text.size() && open) {
        const size_t n = std::min(text.size() - at, size_t(1) + (size_t(pieces) * (read + 7) % 97));
        open = lines.take(text.substr(at, n), [](std::string line) {
            QEV_FUZZ_CHECK(!line.empty());
            QEV_FUZZ_CHECK(line.find('\n') == std::string::npos);
            QEV_FUZZ_CHECK(line.front() != ' ' && line.front() != '\t' && line.back() != ' ' && line.back() != '\t');
            return true;
        });
        if (open) QEV_FUZZ_CHECK(lines.held() <= RelayLines::kMaxLineBytes);
        at += n;
        ++read;
    }

    // A relay address typed in the settings.
    if (auto endpoint = RelayEndpoint::parse(text)) QEV_FUZZ_CHECK(!endpoint->host.empty());
    return 0;
}
