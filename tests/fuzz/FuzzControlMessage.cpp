// Control messages and roster entries as a peer sends them: whatever decodes writes back out
// and reads back equal.
#include "FuzzCheck.h"

#include "call/transport/ControlMessage.h"
#include "call/transport/Utf8.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (auto message = qev::ControlMessage::decode(text, &error)) {
        // Read whole: a zero byte would have ended the JSON reader's input early.
        QEV_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
        auto again = message->encode();
        QEV_FUZZ_CHECK(again);
        QEV_FUZZ_CHECK(qev::ControlMessage::decode(*again) == message);
    } else {
        QEV_FUZZ_CHECK(!error.empty());
    }
    if (auto participant = qev::decodeParticipant(text)) {
        QEV_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
        auto again = qev::encodeParticipant(*participant);
        QEV_FUZZ_CHECK(again);
        QEV_FUZZ_CHECK(qev::decodeParticipant(*again) == participant);
    }
    // The log line of a received message shows its first 80 bytes when they are UTF-8.
    (void)qev::isValidUtf8(text.substr(0, 80));
    return 0;
}
