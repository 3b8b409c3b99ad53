// Settings as stored in the user defaults, which anyone may have edited: read within the JSON
// limits and laid over the defaults without recursion running away.
#include "FuzzCheck.h"

#include "platform/JsonText.h"
#include "settings/Profile.h"
#include "settings/StudioSettings.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto stored = json_text::parse(text);
    if (!stored) return 0;
    QEV_FUZZ_CHECK(!json_text::tooDeep(*stored));
    const StudioSettings settings = decodeOverDefaults<StudioSettings>(*stored);
    // Whatever was read writes back out and reads back equal, unless it holds a number JSON
    // can't write (a literal like 1e400 reads as infinity, which writes as null).
    const std::string again = Json(settings).dump();
    if (again.find("null") == std::string::npos) {
        auto reread = json_text::parse(again);
        QEV_FUZZ_CHECK(reread);
        QEV_FUZZ_CHECK(decodeOverDefaults<StudioSettings>(*reread) == settings);
    }
    (void)decodeJSON<Profile>(*stored);
    return 0;
}
