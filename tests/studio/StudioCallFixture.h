#pragma once

// Calls between real studios in one process, on loopback: the set-up the call tests share.

#include "StudioFixture.h"
#include "support/LoopbackPort.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qev::test {

// A studio built with the call settings of a direct call, under `name`. With `media` its camera
// and microphone are granted and ready, as recording needs; without, its access requests are
// never answered.
inline void buildForCall(StudioRig& rig, const std::string& name, bool media, bool waitingRoom = false) {
    using namespace std::chrono_literals;
    if (media) {
        rig.buildGranted();
        Studio& s = *rig.studio;
        ASSERT_TRUE(waitUntil([&] { return s.selectedCamera() && s.selectedMic(); }, 20s));
    } else {
        rig.build(std::nullopt);
    }
    Studio& s = *rig.studio;
    s.call().setUseRelay(false);
    s.call().setWaitingRoom(waitingRoom);
    s.setCallDisplayName(name);
}

// How TwoStudios are made.
struct TwoStudiosOptions {
    bool media = false;        // as buildForCall()
    bool waitingRoom = false;  // the host's
    std::string hostName = "Хост";
    std::string guestName = "Анна";
    // The host's waits for its guests' files (seconds).
    double filesSilence = Studio::Options{}.guestFilesSilence;
    double filesRejoin = Studio::Options{}.guestFilesRejoin;
};

// Two studios, a host and its guest, in a direct call on loopback.
struct TwoStudios {
    using Options = TwoStudiosOptions;

    // Each rig points the recordings root at its own folder when it is made, and a studio takes
    // the root when it is built: the guest's rig comes after the host's studio.
    std::unique_ptr<StudioRig> hostRig;
    std::unique_ptr<StudioRig> guestRig;
    Studio* host = nullptr;
    Studio* guest = nullptr;
    Options options;

    // Builds both studios with the call settings of a direct call.
    void build(Options wanted = {}) {
        options = std::move(wanted);
        hostRig = std::make_unique<StudioRig>();
        hostRig->guestFilesSilence = options.filesSilence;
        hostRig->guestFilesRejoin = options.filesRejoin;
        ASSERT_NO_FATAL_FAILURE(buildForCall(*hostRig, options.hostName, options.media, options.waitingRoom));
        guestRig = std::make_unique<StudioRig>();
        ASSERT_NO_FATAL_FAILURE(buildForCall(*guestRig, options.guestName, options.media));
        host = hostRig->studio.get();
        guest = guestRig->studio.get();
        ASSERT_NE(host->recordingsRoot(), guest->recordingsRoot());
    }
    // The host opens a call (again) on a free port and the guest knocks on it.
    // On `port` (where an earlier call was), else on a free one.
    void hostAndJoin(std::optional<uint16_t> port = std::nullopt) {
        host->setCallPort(port ? *port : freeLoopbackPort());
        host->startHosting();
        ASSERT_EQ(host->call().role(), CallState::Role::host);
        ASSERT_TRUE(host->hostedCall());
        guest->join(Invite{"127.0.0.1", host->hostedCall()->port, host->hostedCall()->roomCode, false});
        ASSERT_EQ(guest->call().role(), CallState::Role::guest);
    }
    // Waits until the guest is seated: both rosters hold both, and the guest is on the air.
    void waitSeated() {
        using namespace std::chrono_literals;
        ASSERT_TRUE(waitUntil([&] { return guest->call().status() == "В эфире у " + options.hostName; }, 20s))
            << guest->call().status();
        ASSERT_TRUE(waitUntil([&] { return host->call().rosterSize() == 2 && guest->call().rosterSize() == 2; }, 20s));
    }
    // Builds both, and the guest joins the host's call and is seated.
    void start(Options wanted = {}) {
        ASSERT_NO_FATAL_FAILURE(build(std::move(wanted)));
        ASSERT_NO_FATAL_FAILURE(hostAndJoin());
        ASSERT_NO_FATAL_FAILURE(waitSeated());
    }
};

}  // namespace qev::test
