// A host starting on recordings that hold a large upload resume record: a record of about 14 MB
// (one key, tens of thousands of unfinished uploads listed) in one recording folder.
//
// Prints how long making the host's upload receiver takes (hosting waits for that alone) and
// how long until what the record holds has been read back (a guest's key check waits for it).
// Ends with "uploadrecords: record_mb=<MB> uploads=<n> start_ms=<ms> readback_s=<s> cores=<n>".
// An argument gives the number of uploads listed instead of 56000.
#include "call/session/RecordingUploadReceiver.h"
#include "call/transport/ControlMessage.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace qev;
using M = ControlMessage;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 56'000;
    char pattern[] = "/tmp/qev-bench-records.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    const std::string folder = "2025-01-31_10-00-00";
    fs::create_directories(root / folder);

    const std::vector<uint8_t> key = upload::newKey();
    const std::string keyID = upload::keyID(key);
    nlohmann::json uploads = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const std::string file = "take" + std::to_string(i) + ".mov";
        uploads.push_back({{"id", uuidString(QUuid::createUuid())},
                           {"keyID", keyID},
                           {"sender", "Mallory_with_a_rather_long_name_for_the_roster"},
                           {"fileName", file},
                           {"target", "guest_Mallory_with_a_rather_long_name_for_the_roster_" + file},
                           {"size", int64_t(1) << 30},
                           {"finished", false}});
    }
    const std::string text =
        nlohmann::json{{"keys", {{{"id", keyID}, {"key", base64Encode(key)}}}}, {"uploads", uploads}}.dump();
    const fs::path record = root / folder / upload::kResumeFileName;
    std::ofstream(record, std::ios::binary) << text;
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);

    const auto begin = Clock::now();
    double startMs = 0;
    double readbackS = 0;
    {
        RecordingUploadReceiver receiver(root);
        startMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        // Answered once everything is read back.
        const auto answer =
            receiver.check(QUuid::createUuid(), M::UploadCheck{keyID, upload::newNonce()}, std::vector<uint8_t>(32, 1));
        readbackS = std::chrono::duration<double>(Clock::now() - begin).count();
        if (!answer || !answer->is<M::UploadProof>()) std::printf("the key was not read back\n");
    }
    fs::remove_all(root);
    const double mb = double(text.size()) / 1e6;
    std::printf("record of %.1f MB listing %d uploads: the receiver made in %.2f ms, read back in %.3f s\n", mb, count,
                startMs, readbackS);
    std::printf("uploadrecords: record_mb=%.1f uploads=%d start_ms=%.2f readback_s=%.3f cores=%u\n", mb, count, startMs,
                readbackS, std::thread::hardware_concurrency());
    return 0;
}
