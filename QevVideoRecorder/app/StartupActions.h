#pragma once

#include "call/session/CallLauncher.h"
#include "call/transport/Invite.h"

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qev {

class Studio;

// What the command line asks of the call: "--name NAME", "--port N", "--host", "--join LINK".
// Flags count only as whole arguments, compared exactly; a flag's value is the next argument
// and the first occurrence of a flag wins. Unknown arguments are ignored.
struct CallFlags {
    std::optional<std::string> name;
    // Read as a decimal integer: an optional sign, then only digits, within 64 bits. Any
    // other value is no port at all, so the stored port stays.
    std::optional<int64_t> port;
    bool host = false;
    // The argument after "--join", whether or not it is a link; none when "--join" is last.
    std::optional<std::string> join;

    // `arguments` without the program path.
    static CallFlags parse(const std::vector<std::string>& arguments);
    static std::optional<int64_t> parseInteger(const std::string& text);
};

// What the command line asks of a transcription debug run: "--transcribe FOLDER" with
// "--mode server|…", "--chunk SECONDS" and "--out NAME". None without "--transcribe FOLDER".
struct TranscribeFlags {
    std::filesystem::path folder;  // absolute (relative to the current folder as given)
    // "server" lets the recogniser use a service; any other value keeps it on this machine.
    std::optional<bool> forceOnDevice;
    // The whole argument read as a decimal number; the default when it is not one.
    double chunkSeconds = 20;
    std::string out = "transcript-debug.txt";
    // "--locale ID": the recogniser's language. The system recogniser here knows English only,
    // so without this the run can only report that Russian is unavailable.
    std::string locale = "ru-RU";

    static std::optional<TranscribeFlags> parse(const std::vector<std::string>& arguments);
};

// Transcribes the folder's "microphone.wav" (else its "program.mov") with the system recogniser
// in the flags' locale and writes the report into the folder. Blocks; returns the process's exit status:
// 0 only when the transcription succeeded and the report was written.
int runTranscriptionDebug(const TranscribeFlags& flags);

// Writes `text` as the whole content of `file`, replacing any older file in one step so a
// reader never sees half of it. False when it could not be written.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& text);

// The invitation for a running host session: the relay's address when the call is relayed,
// else this machine's LAN address (or 127.0.0.1 when it has none) on the session's port.
// `localIPv4` stands for the system's address lookup.
Invite invitationFor(const HostedCall& call, const std::function<std::optional<std::string>()>& localIPv4);

// Writes the link as the whole content of `file` (UTF-8, no line break), replacing any older
// file in one step so a reader never sees half a link. The link holds the room code, the key
// to the call, so the file is readable by its owner only, from the moment it exists. False
// when it could not be written.
bool writeInvitationFile(const std::filesystem::path& file, const std::string& link);

// The invitation link the command line holds as a bare argument (what the desktop entry hands
// over for a qev:// link opened elsewhere): the first argument starting with "qev:" (in any
// case) that is not the value of a call flag. That one is asked about before joining; the
// link of "--join LINK" is the command line's own request, which the startup actions act on.
std::optional<std::string> bareLink(const std::vector<std::string>& arguments);

// The diagnostic line of the command line: "flags: " and the arguments joined with spaces,
// every invitation link among them (and the value of "--join") with its room code masked as
// "******", so the log never holds the key to a call.
std::string flagsLogLine(const std::vector<std::string>& arguments);

// The update hook: one background check shortly after launch, and a flag saying whether a
// check can start now. Debian-packaged installs are updated by the package manager, so
// without a backend the checks do nothing.
class Updater : public QObject {
    Q_OBJECT
public:
    // The self-update machinery the hook drives.
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual void checkInBackground() = 0;
        virtual void checkInteractively() = 0;
        virtual bool canCheck() const = 0;

        // Any thread: canCheck() may answer differently now. The updater reads it again on
        // the main thread and tells whoever shows it.
        void canCheckMayHaveChanged();

    private:
        friend class Updater;
        std::mutex observerMutex_;
        std::function<void()> observer_;
    };

    static constexpr int kLaunchCheckDelayMs = 4000;

    explicit Updater(std::shared_ptr<Backend> backend = nullptr, int launchCheckDelayMs = kLaunchCheckDelayMs);
    ~Updater() override;

    // Main thread. The first call schedules the background check `launchCheckDelayMs` from
    // now; later calls do nothing.
    void checkInBackgroundSoon();
    bool didLaunchCheck() const { return didLaunchCheck_; }
    // Starts a check the user asked for, when one can start.
    void checkNow();
    bool canCheck() const { return backend_ && backend_->canCheck(); }

signals:
    // The background check ran (with or without a backend to carry it out).
    void backgroundCheckRan();
    // Main thread, after the backend said its can-check flag may have changed.
    void canCheckChanged();

private:
    std::shared_ptr<Backend> backend_;
    int launchCheckDelayMs_;
    bool didLaunchCheck_ = false;
};

// What the application does when its main window is first shown: act on the call flags (through
// the studio's call operations) and schedule the update check. Every step runs once per process
// however often a main window appears.
class StartupActions : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::vector<std::string> arguments;                     // the command line without the program path
        std::shared_ptr<Updater> updater;                       // none: a hook without a backend
        int callFlagsDelayMs = 3000;                            // after the window is shown
        int invitationDelayMs = 1000;                           // after hosting started
        std::function<std::optional<std::string>()> localIPv4;  // empty: the system's lookup
    };

    StartupActions(Studio& studio, Options options);

    // The appearance action of a main window. Main thread.
    void mainWindowShown();
    bool flagsHandled() const { return flagsHandled_; }
    Updater& updater() { return *updater_; }

signals:
    // The delayed host-or-join step has run.
    void callFlagsActed();
    // The invitation step has run; `written` says whether "invite.txt" now holds the link.
    void invitationDone(bool written);

private:
    void runCallFlags();
    void actOnCallFlags(const CallFlags& flags);
    void writeInvitation();

    Studio& studio_;
    Options options_;
    std::shared_ptr<Updater> updater_;
    bool flagsHandled_ = false;
};

}  // namespace qev
