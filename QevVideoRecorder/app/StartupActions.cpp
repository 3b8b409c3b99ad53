/*
 * Acts on the launch arguments once the main window shows: call flags set the display name and
 * port at once, then after a delay start hosting or join, and hosting later writes an invitation
 * link to a file in the application support folder. The same arguments can instead ask for a debug
 * transcription of a recording folder, whose words and log go to a file. Arguments are logged with
 * room codes masked and control characters escaped. Updater forwards a backend's "can check"
 * changes to its own thread through queued calls and runs one delayed background check per launch.
 */
#include "StartupActions.h"

#include "call/session/PeerText.h"
#include "call/transport/LocalAddress.h"
#include "editor/speech/Transcriber.h"
#include "platform/Paths.h"
#include "settings/NetLog.h"
#include "studio/Studio.h"

#include <QSaveFile>
#include <QString>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qev {

namespace {

// The argument after the first `flag`; none when the flag is absent or last.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const char* flag) {
    // Only the first occurrence counts, so "--name a --name b" yields "a"; a flag given as the
    // last argument yields none.
    auto it = std::find(arguments.begin(), arguments.end(), flag);
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return *std::next(it);
}

}  // namespace

// Accepts at most one leading sign followed by one or more ASCII digits, so "+8080" gives 8080,
// while "", "-", " 80" and "8k" give none.
std::optional<int64_t> CallFlags::parseInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the most negative 64-bit value still reads.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    const char* end = signedDigits.data() + signedDigits.size();
    auto [ptr, ec] = std::from_chars(signedDigits.data(), end, value);
    // A value outside int64_t makes from_chars report result_out_of_range, so
    // "99999999999999999999" gives none instead of wrapping.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// --host is a bare switch; a --port value that is missing or not an integer leaves port empty.
CallFlags CallFlags::parse(const std::vector<std::string>& arguments) {
    CallFlags flags;
    flags.name = valueAfter(arguments, "--name");
    if (auto port = valueAfter(arguments, "--port")) flags.port = parseInteger(*port);
    flags.host = std::find(arguments.begin(), arguments.end(), "--host") != arguments.end();
    flags.join = valueAfter(arguments, "--join");
    return flags;
}

Invite invitationFor(const HostedCall& call, const std::function<std::optional<std::string>()>& localIPv4) {
    Invite invite;
    invite.code = call.roomCode;
    if (call.relay) {
        invite.host = call.relay->host;
        invite.port = call.relay->port;
        invite.relay = true;
    } else {
        invite.host = (localIPv4 ? localIPv4() : LocalAddress::localIPv4()).value_or("127.0.0.1");
        invite.port = call.port;
    }
    return invite;
}

// QSaveFile writes to a temporary and replaces the target only on commit, so a failed or short
// write leaves any existing file as it was.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& text) {
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return false;
    if (out.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

// The temporary is a hidden sibling in the target's folder, so the final rename stays on one
// filesystem.
bool writeInvitationFile(const std::filesystem::path& file, const std::string& link) {
    // mkstemp makes the temporary file owner-only, so no one else can open it before the
    // rename puts it into place whole.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t written = 0;
    // Partial writes resume at the next unwritten byte and EINTR retries; a zero-byte write counts
    // as failure so the loop cannot spin.
    while (ok && written < link.size()) {
        const ssize_t n = ::write(fd, link.data() + written, link.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is always released; its result
    // can only turn success into failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(pattern.c_str(), file.c_str()) == 0;
    // On any failure the temporary is removed and the target file is left untouched.
    if (!ok) ::unlink(pattern.c_str());
    return ok;
}

namespace {

// The argument with its room code replaced, when it is (or looks like) an invitation link.
std::string masked(const std::string& argument, bool joinValue) {
    constexpr const char* kMask = "******";
    // A parsable invite is rebuilt with its code masked; if no URL can be formed from it, the
    // slash rule below applies instead.
    if (std::optional<Invite> invite = Invite::parse(argument)) {
        invite->code = kMask;
        if (std::optional<std::string> url = invite->url()) return *url;
    }
    const bool looksLikeLink = QString::fromStdString(argument).contains(QLatin1String("qev:"), Qt::CaseInsensitive);
    if (!joinValue && !looksLikeLink) return argument;
    // Whatever does not read as a link still has its last part, where the code would be, hidden.
    const size_t slash = argument.find_last_of('/');
    return slash == std::string::npos ? std::string(kMask) : argument.substr(0, slash + 1) + kMask;
}

}  // namespace

// Values of --join, --name and --port are skipped, so "--name qev:x" is never taken for a link;
// the first remaining "qev:" argument wins.
std::optional<std::string> bareLink(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const bool flagValue =
            i > 0 && (arguments[i - 1] == "--join" || arguments[i - 1] == "--name" || arguments[i - 1] == "--port");
        if (!flagValue && QString::fromStdString(arguments[i]).startsWith(QLatin1String("qev:"), Qt::CaseInsensitive))
            return arguments[i];
    }
    return std::nullopt;
}

// Arguments are joined with single spaces, each masked before it is escaped.
std::string flagsLogLine(const std::vector<std::string>& arguments) {
    std::string line = "flags: ";
    for (size_t i = 0; i < arguments.size(); ++i) {
        const bool joinValue = i > 0 && arguments[i - 1] == "--join";
        // An argument may come from outside (a link the desktop entry hands over): its control
        // characters are escaped so it can never forge a line of its own.
        line += (i ? " " : "") + PeerText::forLog(masked(arguments[i], joinValue));
    }
    return line;
}

// Returns none unless --transcribe has a value. Any --mode other than "server" forces on-device
// work, and --chunk is used only when the whole text parses as a number, otherwise the default
// stays.
std::optional<TranscribeFlags> TranscribeFlags::parse(const std::vector<std::string>& arguments) {
    auto folder = valueAfter(arguments, "--transcribe");
    if (!folder) return std::nullopt;
    TranscribeFlags flags;
    std::error_code ec;
    flags.folder = std::filesystem::absolute(*folder, ec);
    if (ec) flags.folder = *folder;
    if (auto mode = valueAfter(arguments, "--mode")) flags.forceOnDevice = *mode != "server";
    if (auto chunk = valueAfter(arguments, "--chunk")) {
        double value = 0;
        const char* end = chunk->data() + chunk->size();
        auto [ptr, err] = std::from_chars(chunk->data(), end, value);
        if (err == std::errc() && ptr == end && !chunk->empty()) flags.chunkSeconds = value;
    }
    if (auto out = valueAfter(arguments, "--out")) flags.out = *out;
    if (auto locale = valueAfter(arguments, "--locale")) flags.locale = *locale;
    return flags;
}

// Prefers microphone.wav in the folder and falls back to program.mov; progress is ignored and
// elapsed time is truncated to whole seconds.
int runTranscriptionDebug(const TranscribeFlags& flags) {
    std::error_code ec;
    const auto microphone = flags.folder / "microphone.wav";
    const auto audio = std::filesystem::exists(microphone, ec) ? microphone : flags.folder / "program.mov";
    Transcriber transcriber;
    transcriber.chunkSeconds = flags.chunkSeconds;
    transcriber.forceOnDevice = flags.forceOnDevice;
    const auto started = std::chrono::steady_clock::now();
    const auto result = transcriber.transcribe(audio, flags.locale, [](double) {});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<std::string> lines;
    const auto* words = std::get_if<std::vector<Word>>(&result);
    if (words) {
        lines.push_back("words: " + std::to_string(words->size()) + " in " +
                        std::to_string(static_cast<long long>(elapsed)) + "s");
        std::string line;
        // Each word is written with its start to one decimal, e.g. "hello[0.4] world[1.2]".
        for (const Word& w : *words) {
            char start[64];
            std::snprintf(start, sizeof start, "%.1f", w.start);
            line += (line.empty() ? "" : " ") + w.text + "[" + start + "]";
        }
        lines.push_back(line);
    } else {
        lines.push_back("ERROR: " + std::get<SpeechError>(result).debugDescription());
    }
    for (auto& l : Transcriber::lastLog()) lines.push_back(std::move(l));
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    // The file is written on failure too; the exit code is 0 only when words came back and the
    // file was written.
    const bool written = writeFileAtomically(flags.folder / flags.out, text);
    return words && written ? 0 : 1;
}

// The mutex is held during the call, so the destructor cannot clear the observer while it runs.
void Updater::Backend::canCheckMayHaveChanged() {
    // Held while posting, so the updater cannot go away between the check and the post.
    std::lock_guard lock(observerMutex_);
    if (observer_) observer_();
}

// Without a backend nothing is hooked up. The observer captures this, and the destructor clears it
// under the same mutex.
Updater::Updater(std::shared_ptr<Backend> backend, int launchCheckDelayMs)
    : backend_(std::move(backend)), launchCheckDelayMs_(launchCheckDelayMs) {
    if (!backend_) return;
    std::lock_guard lock(backend_->observerMutex_);
    // The flag is read again when the queued call runs, so a burst of changes ends showing
    // the last answer.
    backend_->observer_ = [this] {
        QMetaObject::invokeMethod(
            this, [this] { emit canCheckChanged(); }, Qt::QueuedConnection);
    };
}

Updater::~Updater() {
    if (!backend_) return;
    std::lock_guard lock(backend_->observerMutex_);
    backend_->observer_ = nullptr;
}

// Only the first call schedules a check; backgroundCheckRan fires even without a backend.
void Updater::checkInBackgroundSoon() {
    if (didLaunchCheck_) return;
    didLaunchCheck_ = true;
    QTimer::singleShot(launchCheckDelayMs_, this, [this] {
        if (backend_) backend_->checkInBackground();
        emit backgroundCheckRan();
    });
}

// Does nothing when canCheck() is false.
void Updater::checkNow() {
    if (canCheck()) backend_->checkInteractively();
}

StartupActions::StartupActions(Studio& studio, Options options)
    : studio_(studio),
      options_(std::move(options)),
      updater_(options_.updater ? options_.updater : std::make_shared<Updater>()) {}

// Call flags are handled before the update check is scheduled.
void StartupActions::mainWindowShown() {
    runCallFlags();
    updater_->checkInBackgroundSoon();
}

// Name and port are applied before the delay, so the later hosting or joining sees them; flags is
// copied into the timer lambda because the local goes out of scope.
void StartupActions::runCallFlags() {
    if (flagsHandled_) return;
    flagsHandled_ = true;

    NetLog::write(flagsLogLine(options_.arguments));

    const CallFlags flags = CallFlags::parse(options_.arguments);
    if (flags.name) studio_.setCallDisplayName(*flags.name);
    if (flags.port) studio_.setCallPort(*flags.port);
    QTimer::singleShot(options_.callFlagsDelayMs, this, [this, flags] { actOnCallFlags(flags); });
}

void StartupActions::actOnCallFlags(const CallFlags& flags) {
    // --host wins when both --host and --join are given; callFlagsActed fires even when neither
    // is.
    if (flags.host) {
        NetLog::write("flags: startHosting");
        studio_.startHosting();
        QTimer::singleShot(options_.invitationDelayMs, this, [this] { writeInvitation(); });
    } else if (flags.join) {
        studio_.join(*flags.join);
    }
    emit callFlagsActed();
}

// Folder creation errors are ignored and surface as a failed write; invitationDone(false) is
// emitted when the studio reports no hosted call.
void StartupActions::writeInvitation() {
    const std::filesystem::path folder = Paths::applicationSupport();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    std::optional<HostedCall> hosted = studio_.hostedCall();
    bool written = false;
    if (hosted) {
        // Any older invitation stays when the link can't be formed or written.
        if (auto link = invitationFor(*hosted, options_.localIPv4).url())
            written = writeInvitationFile(folder / "invite.txt", *link);
    }
    emit invitationDone(written);
}

}  // namespace qev
