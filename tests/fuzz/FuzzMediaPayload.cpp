// Media and file-chunk payloads: what decodes encodes back to the very same bytes.
#include "FuzzCheck.h"

#include "call/transport/MediaPayload.h"

#include <algorithm>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> payload(data, size);
    if (auto media = qev::MediaPayload::decode(payload)) {
        // A decode that succeeds means the input held a whole header, and the media is every byte
        // after it.
        QEV_FUZZ_CHECK(size >= qev::MediaPayload::kHeaderSize);
        QEV_FUZZ_CHECK(media->media.size() == size - qev::MediaPayload::kHeaderSize);
        const auto again = qev::MediaPayload::make(media->header, media->media);
        // The four-iterator std::equal also fails when lengths differ, so re-encoding must give
        // back exactly the input.
        QEV_FUZZ_CHECK(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
    } else {
        // Any input a header long must decode: shortness alone may make it fail.
        QEV_FUZZ_CHECK(size < qev::MediaPayload::kHeaderSize);
    }
    // The same bytes are read again as a file chunk, held to the same rules with its own header
    // size.
    if (auto chunk = qev::FileChunk::decode(payload)) {
        QEV_FUZZ_CHECK(chunk->bytes.size() == size - qev::FileChunk::kHeaderSize);
        const auto again = chunk->encode();
        QEV_FUZZ_CHECK(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
    } else {
        QEV_FUZZ_CHECK(size < qev::FileChunk::kHeaderSize);
    }
    return 0;
}
