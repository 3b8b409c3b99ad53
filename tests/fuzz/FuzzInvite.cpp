// Invitation links as pasted or opened from outside: a link that parses prints back, if at all,
// as a link that parses to the same invitation.
#include "FuzzCheck.h"

#include "call/transport/Invite.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto invite = qev::Invite::parse(text);
    if (!invite) return 0;
    QEV_FUZZ_CHECK(!invite->host.empty());
    QEV_FUZZ_CHECK(!invite->code.empty());
    if (auto url = invite->url()) {
        QEV_FUZZ_CHECK(qev::Invite::parse(*url) == invite);
        QEV_FUZZ_CHECK(invite->url() == url);
    }
    return 0;
}
