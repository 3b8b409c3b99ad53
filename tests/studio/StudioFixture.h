#pragma once

#include "studio/Studio.h"

#include "pipeline/capture/SyntheticCamera.h"
#include "pipeline/segmentation/SegmentationRequest.h"
#include "platform/UserDefaults.h"
#include "settings/NetLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QObject>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// Skips a test whose service (an environment variable of the test services) is missing, and
// fails it when the services were started and still lack it.
#define QEV_REQUIRE_SERVICE(variable)                                                           \
    if (!::qev::test::serviceAddress(variable)) {                                               \
        if (::qev::test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << variable " is not set"; \
        GTEST_SKIP() << "no " variable " (run through tools/test)";                             \
    }

namespace qev::test {

// Counts the frames offered for segmentation and answers with a small mask.
class CountingRequest final : public SegmentationRequest {
public:
    std::atomic<int> frames{0};
    PixelBufferRef perform(const PixelBuffer& frame) override {
        frames.fetch_add(1);
        PixelBufferRef mask = PixelBuffer::create(PixelFormat::Gray8, frame.width(), frame.height());
        mask->clear();
        return mask;
    }
};

// A studio on the synthetic camera, with isolated user defaults and access answered by the
// test: `access` none leaves the start-up access sequence waiting (the "checking" state).
// The answers to the start-up access requests.
struct Access {
    bool camera = true;
    bool mic = true;
};

inline bool sameConfig(const RenderConfig& a, const RenderConfig& b) {
    return a.scene == b.scene && a.avatar == b.avatar && a.effects == b.effects && a.lowerThird == b.lowerThird &&
           a.watermark == b.watermark && a.sceneBackground == b.sceneBackground && a.screenLayer == b.screenLayer &&
           a.callLayout == b.callLayout && a.useScreenNativeSize == b.useScreenNativeSize;
}

struct StudioRig {
    IsolatedPaths paths;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(paths.userDefaults());
    std::shared_ptr<SyntheticCamera> backend = std::make_shared<SyntheticCamera>();
    std::shared_ptr<CountingRequest> request = std::make_shared<CountingRequest>();
    std::unique_ptr<Studio> studio;
    std::vector<RenderConfig> pushes;
    int launches = 0;
    int terminations = 0;
    std::vector<std::filesystem::path> shownFolders;  // what the studio opened in the file manager
    CallLauncher calls;                               // what the studio's call operations reach; set before build()
    bool launchSucceeds = true;
    bool calibrateEncoders = false;  // a second or two of encoding per studio; tests that want it set it
    bool systemFileManager = false;  // true: folders are opened as the program does (xdg-open)
    std::optional<HostSession::DirectReach> directReach;  // none: a direct host asks nobody
    // How long a host waits for a silent guest's files, and for a cut-off guest to come back.
    double guestFilesSilence = Studio::Options{}.guestFilesSilence;
    double guestFilesRejoin = Studio::Options{}.guestFilesRejoin;
    LinkTimings linkTimings{};  // a call's pings and how long a silent link is trusted

    StudioRig() {
        // The diagnostic log follows this rig's folder.
        NetLog::flush();
        NetLog::resetLocationForTesting();
    }

    void build(std::optional<Access> access) {
        Studio::Options options;
        options.cameras = backend;
        options.segmenter = PersonSegmenter::create(request);
        options.defaults = defaults;
        options.observeDevices = false;
        options.calibrateEncoders = calibrateEncoders;
        options.requestAccess = [access](Studio::CaptureMedia media, std::function<void(bool)> answer) {
            if (!access) return;
            bool granted = media == Studio::CaptureMedia::video ? access->camera : access->mic;
            std::thread([answer, granted] { answer(granted); }).detach();
        };
        options.launchNewInstance = [this] {
            ++launches;
            return launchSucceeds;
        };
        options.terminate = [this] { ++terminations; };
        if (!systemFileManager)
            options.showFolder = [this](const std::filesystem::path& folder) { shownFolders.push_back(folder); };
        options.calls = calls;
        options.directReach = directReach;
        options.guestFilesSilence = guestFilesSilence;
        options.guestFilesRejoin = guestFilesRejoin;
        options.linkTimings = linkTimings;
        studio = std::make_unique<Studio>(std::move(options));
        QObject::connect(studio.get(), &Studio::compositorConfigured,
                         [this](const RenderConfig& config) { pushes.push_back(config); });
    }

    // Builds and waits for the access answer to be handled.
    void buildGranted(Access access = Access{}) {
        build(access);
        ASSERT_TRUE(waitUntil([&] { return studio->permissionState() != Studio::PermissionState::checking; }));
    }
};

}  // namespace qev::test
