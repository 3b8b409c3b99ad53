// Finishing a fragmented movie that a crash, a full disk or another program damaged: the index
// maker reads only the bytes that are there, leaves a movie it does not fully understand as it
// is, and a movie it finished holds at least every packet a player could read before, shows the
// same ones at the same times, and decodes the same frames from every stream.
#include "FuzzCheck.h"

#include "pipeline/recording/MovieIndex.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Far beyond what reading a fuzz input (at most a few hundred kilobytes) needs at once.
constexpr size_t kReaderAllocationLimit = 64u << 20;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path workFile(const char* name) {
    static const std::filesystem::path folder = [] {
        const char* shm = "/dev/shm";
        return std::filesystem::exists(shm) ? std::filesystem::path(shm) : std::filesystem::temp_directory_path();
    }();
    return folder / ("qev-fuzz-movie-" + std::to_string(::getpid()) + "-" + name + ".mov");
}

void writeAll(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool setUp = [] {
        av_log_set_level(AV_LOG_QUIET);
        // libavformat sizes some tables by a fragment's claimed sample count before it reads
        // the samples (a count of 80 million in a 20 kB file asks for 2 GB at once). That is the
        // reader's own limit, not the index maker's, so its allocations are capped far above
        // anything a fuzz input really needs: past the cap it fails to read the input, before
        // and after alike. The index maker allocates outside libavutil and stays uncapped.
        av_max_alloc(kReaderAllocationLimit);
        return true;
    }();
    (void)setUp;
    static const std::filesystem::path file = workFile("indexed"), original = workFile("original");
    const std::string input(reinterpret_cast<const char*>(data), size);
    writeAll(file, input);

    std::string why;
    const bool finished = qev::MovieIndex::makeRegular(file, &why);
    if (!finished) {
        // Left as it was, byte for byte.
        QEV_FUZZ_CHECK(readAll(file) == input);
    } else {
        // libavformat reads the input as it was only when there is a finished form to compare:
        // on some inputs the index maker leaves alone, its own reading runs through tens of
        // millions of claimed samples, far past the time limit, and that is not ours to find.
        writeAll(original, input);
        const std::vector<int64_t> before = qev::MovieIndex::packetsPerStream(original);
        const std::vector<int64_t> after = qev::MovieIndex::packetsPerStream(file);
        QEV_FUZZ_CHECK(after.size() >= before.size());
        for (size_t i = 0; i < before.size(); ++i) QEV_FUZZ_CHECK(after[i] >= before[i]);
        // And a player shows the same packets, at the same times, in the same order.
        QEV_FUZZ_CHECK(qev::MovieIndex::packetsShownPerStream(file) ==
                       qev::MovieIndex::packetsShownPerStream(original));
        // And decodes from every stream the same frames: a stream whose set-up a player no
        // longer finds reads its packets but decodes nothing.
        QEV_FUZZ_CHECK(qev::MovieIndex::framesDecodedPerStream(file) ==
                       qev::MovieIndex::framesDecodedPerStream(original));
    }
    // What finishing keeps aside while it checks the finished movie is gone once it decided.
    QEV_FUZZ_CHECK(!std::filesystem::exists(file.parent_path() / ("." + file.filename().string() + ".undo")));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(original, ec);
    return 0;
}
