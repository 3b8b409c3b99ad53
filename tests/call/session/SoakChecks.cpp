// What a run of the calls' soak proves, once every program has ended:
// - every host take during which the guest was seated there (by its log, at the take's start,
//   at a join, at a step) and recorded no other take has the guest's recording, or that host's
//   record says the guest recorded nothing of it;
// - every file a guest recorded for a host's take is byte for byte in that host's folder, decodes
//   packet by packet to its end and lasts about as long as the guest recorded; or else (only
//   the second guest, which makes no final visit) it is named as missing by that host and still
//   in that guest's list of files it owes; or else, of a take its host gave no key for, neither
//   of these names it and the guest's call with that host ended after the take began and before
//   the final visit there was over (that call is the only one that sends it); no file is empty;
// - after the final visits a host's record says of every take of the guest's that it arrived or
//   that the guest recorded nothing;
// - a host's record says a guest's take `arrived` only when it holds that take's files, and says
//   so once it does;
// - no guest's recording of a host's take ended well before that host's own, unless that guest
//   stopped, quit or crashed meanwhile: only the host that started a take ends it; nor well
//   after that host's stop with the guest seated there, or after the guest was back there
//   (over a seat that lasted, no cut or stall around it): the host tells it of the stop;
// - a guest back during a take after its own crash records the rest of it: its files of the
//   take run on to about its host's stop;
// - a busy guest's decline is in the host's record while the guest is still there (checked by
//   its story);
// - every check that must run checked something: the guest seated for each final visit's take
//   by its own log, a recording's length, a camera movie decoded whole, a host's record and a
//   recording held against its host's stop at each host, and each fixed story with the guest
//   where it needs it;
// - no guest's recording failed (its log says why, its user saw it);
// - every file arrives once, under its guest's name: no host folder holds one file's bytes
//   twice, nor a guest's files under more names than there were guests recording that take;
// - the guest recorded at least one take for each host, and files arrived at each.
//

#include "Soak.h"

#include "pipeline/recording/MediaProbe.h"

#include <algorithm>
#include <cmath>

namespace qev::test::soak {

// When a recording of a take ended: its microphone track (of its last part) is written to its
// end at the stop (a video track may still be encoding on a loaded machine).
std::optional<WallClock::time_point> Soak::recordingEnd(const std::filesystem::path& folder) {
    std::optional<WallClock::time_point> end;
    for (const std::filesystem::path& file : takeFiles(folder, true))
        if (file.extension() == ".wav")
            if (const std::optional<WallClock::time_point> written = lastWrite(file);
                written && (!end || *written > *end))
                end = written;
    return end;
}

// Whether a kill of `guest` ended its recording of `folder`: its files' last writes are its
// recovery's, at its next start, or its own last ones just before the kill (noted as it is
// sent, a little after the file's last write).
bool Soak::killedDuring(const Guest& guest, const std::string& folder, WallClock::time_point end) {
    const std::optional<WallClock::time_point> start = folderStart(folder);
    return std::any_of(guest.crashes.begin(), guest.crashes.end(),
                       [&](WallClock::time_point at) { return (!start || at + 1s >= *start) && at <= end + 2s; });
}

// How long `guest` recorded `folder`: from its log's "recording on" that followed its last
// start into that folder to its microphone track's last write. None when a kill ended it.
// The start is found by the folder it names: a take's files are still being finished when
// the next take (another host's, say) starts, so the last "recording on" before the last
// write may be the next take's.
std::optional<double> Soak::recordedSeconds(const Guest& guest, const std::vector<LogLine>& log,
                                            const std::string& folder) {
    const std::optional<WallClock::time_point> end = recordingEnd(guest.program.recordingsRoot() / folder);
    if (!end || killedDuring(guest, folder, *end)) return std::nullopt;
    const std::string start = "startRecording folder=" + folder + " ";
    std::optional<WallClock::time_point> on;
    bool asked = false;  // the last start asked for names this folder
    for (const LogLine& line : log) {
        if (line.at > *end) break;
        if (line.text.rfind("startRecording folder=", 0) == 0) {
            asked = line.text.rfind(start, 0) == 0;
        } else if (asked && line.text == "driver: recording on") {
            on = line.at;
            asked = false;
        }
    }
    if (!on) return std::nullopt;
    return std::chrono::duration<double>(*end - *on).count();
}

std::string Soak::secondsText(double s) {
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << s << " s";
    return text.str();
}

// A guest's file that arrived at `h` is whole: every packet of the host's copy decodes to its
// end, and it lasts about as long as the guest recorded (a little less: its start waits for
// the encoders, more so on a loaded machine).
void Soak::checkWhole(const Guest& guest, size_t h, const std::string& folder, const std::filesystem::path& file,
                      std::optional<double> recorded) {
    const std::optional<std::string> copy = arrivedCopy(h, folder, file);
    if (!copy) return;
    const WholeDecode decoded = decodeToTheEnd(hosts_[h].program->recordingsRoot() / folder / *copy);
    const std::string what = hosts_[h].name + "'s " + folder + "/" + *copy + " (" + guest.label + "'s file)";
    if (!decoded.error.empty()) {
        fail(what + " does not decode to its end: " + decoded.error);
        return;
    }
    if (file.extension() == ".mov") ++checked_.cameras[h];
    if (!recorded) return;
    ++checked_.lengths[h];
    const double slack = 5 + 0.2 * *recorded;
    if (decoded.seconds < *recorded - slack || decoded.seconds > *recorded + 3)
        fail(what + " lasts " + secondsText(decoded.seconds) + ", and the guest recorded it for " +
             secondsText(*recorded));
}

// The spans in which `guest`'s log shows it seated at `h`: from that status line to its next
// one, or to its process's end.
std::vector<std::pair<WallClock::time_point, WallClock::time_point>> Soak::seatedSpans(const std::vector<LogLine>& log,
                                                                                       size_t h) const {
    std::vector<std::pair<WallClock::time_point, WallClock::time_point>> spans;
    std::optional<WallClock::time_point> from;
    int64_t pid = 0;
    for (const LogLine& line : log) {
        if (line.pid != pid && from) {
            spans.emplace_back(*from, line.at);
            from.reset();
        }
        pid = line.pid;
        if (!line.text.starts_with("driver: role ")) continue;
        if (from) spans.emplace_back(*from, line.at);
        from.reset();
        if (line.text.ends_with(seatedLine(h))) from = line.at;
    }
    if (from) spans.emplace_back(*from, WallClock::time_point::max());
    return spans;
}

// Only the host that started a take ends it, and it does: a guest seated there at its stop
// hears the stop; one away then hears it when it is back with the take's key (a host that
// gave no key cannot tell it). A recording that ran on well past either, over a seat that
// lasted with no cut or stall of its link, missed a stop its host owed it.
void Soak::checkOverrun(const Guest& guest, const std::vector<LogLine>& log, const std::string& folder,
                        const std::vector<size_t>& owners) {
    const std::optional<WallClock::time_point> guestEnd = recordingEnd(guest.program.recordingsRoot() / folder);
    if (!guestEnd || killedDuring(guest, folder, *guestEnd)) return;
    std::string why;
    for (size_t h : owners) {
        const std::optional<WallClock::time_point> end = recordingEnd(hosts_[h].program->recordingsRoot() / folder);
        if (end) ++checked_.overruns[h];
        // Either host of that name will do.
        if (!end || *guestEnd <= *end + kOverrun) return;
        for (const auto& [from, to] : seatedSpans(log, h)) {
            if (to <= *end) continue;
            const WallClock::time_point at = std::max(from, *end);
            // The log has whole seconds.
            if (*guestEnd <= at + kOverrun + 1s) continue;
            if (from > *end && keyless(h, folder)) continue;
            if (to < std::min(at + kWholeSeat, *guestEnd)) continue;
            const auto& faults = linkFaults_[h];
            if (std::any_of(faults.begin(), faults.end(),
                            [&](WallClock::time_point t) { return t + 1s >= from && t <= at + kWholeSeat; }))
                continue;
            why += (why.empty() ? "" : "; ") + seconds(*guestEnd - at) + " after " + hosts_[h].name +
                   (from > *end ? " had it seated again, back after the take's stop"
                                : " stopped it with the guest seated there");
            break;
        }
    }
    if (!why.empty())
        fail(guest.label + "'s recording of " + folder + " ended " + why +
             ": a stop its host owed it did not reach it, or it did not obey");
}

// Whether `h` gave no key for its take into `folder`: it held as many owed takes as it keeps.
bool Soak::keyless(size_t h, const std::string& folder) const {
    return keyedBefore_[h] && !keyedBefore_[h]->contains(folder);
}

// Whether `h`'s take into `folder` has no key and a guest's call with `h` (ended at the
// times in `left`) ended since it began, before the final visit there was over: the call
// it was recorded in is the only one that sends its files.
bool Soak::goneWithItsCall(const std::array<std::vector<WallClock::time_point>, 2>& left, size_t h,
                           const std::string& folder) const {
    if (!keyless(h, folder)) return false;
    const std::optional<WallClock::time_point> start = folderStart(folder);
    // The folder's name has the second the take began: a call that ended before it ended
    // before the take.
    return std::any_of(left[h].begin(), left[h].end(), [&](WallClock::time_point at) {
        return (!start || at >= *start) && (!settled_[h] || at <= *settled_[h]);
    });
}

// What became of a guest's `file` of `folder` at host `h`: there byte for byte; or still
// owed (the guest's list holds it, under `key`, and the host's record of the take names that
// key, or the guest, as not arrived); or, of a take without a key, not sent since its call
// ended (nothing owes it: neither the guest's list nor the host's record names a key of
// it); else lost, and `why`.
Soak::Fate Soak::fate(const Guest& guest, size_t h, const std::string& folder, const std::filesystem::path& file,
                      const std::optional<std::string>& key, std::string& why) const {
    if (arrivedCopy(h, folder, file)) return Fate::arrived;
    const json record = readJson(hosts_[h].program->recordingsRoot() / folder / ".guest-uploads.json");
    std::vector<const json*> keys;
    objectsWith(record, "state", keys);
    std::string states;
    bool missing = false;
    for (const json* entry : keys) {
        const std::string state = entry->at("state").get<std::string>();
        const bool ours = key && !key->empty() && entry->contains("key") && entry->at("key").is_string()
                              ? entry->at("key").get<std::string>() == *key
                              : entry->value("guest", std::string()).starts_with(kGuestName);
        if (!ours) continue;
        states += (states.empty() ? "" : ",") + state;
        missing = missing || state != "arrived";
    }
    if (key && missing) return Fate::owed;
    if (!key && states.empty() && goneWithItsCall(guest.left, h, folder)) return Fate::unsent;
    why = std::string(key ? "still owed by the guest" : "not owed by the guest") + ", " + hosts_[h].name +
          "'s record of the take " + (states.empty() ? "names no key of the guest" : "says " + states);
    if (keyless(h, folder))
        why += ", " + hosts_[h].name + " gave no key for it" +
               (goneWithItsCall(guest.left, h, folder) ? "" : " and the guest's call it was recorded in lasted");
    return Fate::lost;
}

void Soak::fail(const std::string& what) {
    failures_.push_back("seed=" + std::to_string(seed_) + " steps=" + std::to_string(steps_) + ": " + what);
}

// Every file of `guest`'s takes arrived or is still owed, and no take of it was cut short by
// somebody else.
void Soak::checkGuest(const Guest& guest, Counts& counts) {
    const json owed = readJson(guest.program.recordingsRoot() / ".guest-owed-uploads.json");
    std::vector<const json*> owedFiles;
    objectsWith(owed, "path", owedFiles);
    // The take entries of the guest's list, by a file path they hold: their key.
    const auto owedKey = [&](const std::filesystem::path& file) -> std::optional<std::string> {
        std::vector<const json*> takes;
        objectsWith(owed, "key", takes);
        for (const json* take : takes) {
            std::vector<const json*> paths;
            objectsWith(*take, "path", paths);
            for (const json* entry : paths)
                if (entry->at("path").get<std::string>() == file.string()) return take->at("key").get<std::string>();
        }
        for (const json* entry : owedFiles)
            if (entry->at("path").get<std::string>() == file.string()) return std::string();
        return std::nullopt;
    };
    const std::map<std::string, std::vector<size_t>> takes = guestTakes(guest.program);
    const std::vector<LogLine> log = logLines(guest.program);
    for (const auto& [folder, owners] : takes) {
        // A recording that wrote nothing is no file at all: never left as an empty one.
        // A movie killed before its first fragment was written is the one exception: nothing of
        // it had reached the disk.
        const std::optional<WallClock::time_point> lastWritten = recordingEnd(guest.program.recordingsRoot() / folder);
        const bool killed = lastWritten && killedDuring(guest, folder, *lastWritten);
        for (const std::filesystem::path& file : takeFiles(guest.program.recordingsRoot() / folder, true)) {
            std::error_code ec;
            if (std::filesystem::file_size(file, ec) == 0 && !ec && !(killed && file.extension() == ".mov"))
                fail(guest.label + "'s " + folder + "/" + file.filename().string() + " is empty");
        }
        const std::vector<std::filesystem::path> files = takeFiles(guest.program.recordingsRoot() / folder);
        if (files.empty()) continue;
        for (size_t h : owners) ++counts.takes[h];
        // How long the guest recorded the take's last part (the one its last start began).
        const std::optional<double> recorded = recordedSeconds(guest, log, folder);
        int lastPart = 1;
        for (const std::filesystem::path& file : files) lastPart = std::max(lastPart, partOf(file));
        checkOverrun(guest, log, folder, owners);
        for (const std::filesystem::path& file : files) {
            // Two hosts may name a take alike (started in the same second): either will do.
            const std::optional<std::string> key = owedKey(file);
            std::string lost;
            Fate best = Fate::lost;
            size_t where = owners.front();
            for (size_t h : owners) {
                std::string why;
                const Fate here = fate(guest, h, folder, file, key, why);
                if (here < best) {
                    best = here;
                    where = h;
                }
                lost += (lost.empty() ? "" : "; ") + why;
            }
            if (best == Fate::arrived) {
                ++counts.arrived[where];
                checkWhole(guest, where, folder, file, partOf(file) == lastPart ? recorded : std::nullopt);
            } else if (best == Fate::owed) {
                ++counts.owed[where];
                // The final visit at that host was over whole links, with time for every file.
                if (guest.visitedLast)
                    fail(guest.label + "'s " + folder + "/" + file.filename().string() + " is still owed to " +
                         hosts_[where].name + " after the final visit there");
            } else if (best == Fate::unsent)
                ++counts.unsent[where];
            else
                fail(guest.label + "'s " + folder + "/" + file.filename().string() + " (" +
                     std::to_string(std::filesystem::file_size(file)) + " bytes) is lost: " + lost);
        }
        const std::optional<WallClock::time_point> guestEnd = recordingEnd(guest.program.recordingsRoot() / folder);
        // A take ends at its host's stop, or when this guest's user ends it: one that ended
        // well before its host's own recording, with no such reason, was ended by another's stop.
        std::string shortBy;
        // Of two takes of one name, the one the guest recorded is the one whose stop ends it.
        std::vector<size_t> enders = owners;
        if (auto it = sameSecond_.find(folder); it != sameSecond_.end()) enders = {it->second};
        for (size_t h : enders) {
            const std::optional<WallClock::time_point> end = recordingEnd(hosts_[h].program->recordingsRoot() / folder);
            if (!guestEnd || !end || *guestEnd + std::chrono::milliseconds(kCutShortMs) >= *end) {
                shortBy.clear();
                break;
            }
            shortBy +=
                (shortBy.empty() ? "" : ", ") + seconds(*end - *guestEnd) + " before " + hosts_[h].name + "'s own";
        }
        if (shortBy.empty()) continue;
        const std::optional<WallClock::time_point> start = folderStart(folder);
        const bool ownDoing = std::any_of(guest.ends.begin(), guest.ends.end(), [&](WallClock::time_point at) {
            return (!start || at + 2s >= *start) && at <= *guestEnd + 2s;
        });
        if (!ownDoing)
            fail(guest.label + "'s recording of " + folder + " ended " + shortBy +
                 ", and its user did not end it: another take's or another host's stop did");
    }
    // Every folder the guest recorded is a host's take: it never records on its own here.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(guest.program.recordingsRoot(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && !name.starts_with(".") && !takes.contains(name) && !takeFiles(it->path()).empty())
            fail(guest.label + " recorded " + name + ", a take no host has");
    }
}

// Whether every file `guest` recorded for `folder` is at `h` under one of `copies`.
bool Soak::allCopied(const Program& guest, size_t h, const std::string& folder,
                     const std::set<std::string>& copies) const {
    const std::vector<std::filesystem::path> files = takeFiles(guest.recordingsRoot() / folder);
    return !files.empty() && std::all_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
        const std::optional<std::string> copy = arrivedCopy(h, folder, file);
        return copy && copies.contains(*copy);
    });
}

// Every host take the guest was seated for, recording no other, has its recording, or its
// host's record says truthfully that it recorded nothing (or, once a restart let that record
// go, its host's log said so when it booked it): what the guest said there is in a file.
void Soak::checkExpected() {
    for (const auto& [take, why] : expected_) {
        const auto& [h, folder] = take;
        if (!takeFiles(guest_.recordingsRoot() / folder).empty()) continue;
        // A host that gives no key keeps no record of a guest either: no record can say the
        // guest recorded nothing of its take, whether it declined it while busy with another or
        // never heard its start.
        if (keyless(h, folder)) {
            note("the guest recorded nothing of " + hosts_[h].name + "'s take " + folder +
                 (busy_.contains(take) ? ", without a key, which it declined while busy with another"
                                       : ", without a key; no record of it names the guest"));
            continue;
        }
        const std::filesystem::path recordFile = hosts_[h].program->recordingsRoot() / folder / ".guest-uploads.json";
        const json record = readJson(recordFile);
        std::string states;
        bool nothing = false;
        if (record.is_object() && record.contains("keys") && record["keys"].is_array())
            for (const json& key : record["keys"]) {
                if (!key.is_object() || !key.value("guest", std::string()).starts_with(kGuestName)) continue;
                const std::string state = key.value("state", std::string());
                states += (states.empty() ? "" : ",") + state;
                nothing = nothing || state == "nothingRecorded";
            }
        // A host's start reads back only the records of takes still owed: one whose every key
        // was closed (files in, or nothing recorded) is removed then. Its host said when it
        // booked that the guest recorded nothing, and that line stands for the record it let go.
        std::error_code ec;
        if (!nothing && !std::filesystem::exists(recordFile, ec)) {
            const std::string said =
                "upload: " + kGuestName + " never heard the start of " + folder + "; it recorded nothing of it";
            const std::vector<LogLine> lines = logLines(*hosts_[h].program);
            nothing = std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) { return line.text == said; });
            if (nothing)
                note(hosts_[h].name + " let its record of " + folder +
                     " go at a restart, after it said the guest recorded nothing of it");
        }
        if (!nothing)
            fail("the guest was seated at " + hosts_[h].name + " in its take " + folder +
                 ", recording no other take (" + why + "), and has no recording of it; " + hosts_[h].name +
                 "'s record of it " + (states.empty() ? "names no key of the guest" : "says " + states) +
                 ", not that the guest recorded nothing");
    }
}

// The keys of the takes the second guest still owes: it makes no final visit.
std::set<std::string> Soak::companionOwes() const {
    std::set<std::string> keys;
    if (!companionStarted_) return keys;
    const json owed = readJson(companion_.recordingsRoot() / ".guest-owed-uploads.json");
    std::vector<const json*> takes;
    objectsWith(owed, "key", takes);
    for (const json* take : takes) keys.insert(take->at("key").get<std::string>());
    return keys;
}

// A host's record of a take says a guest's files arrived exactly when they did, and after the
// final visits over whole links it says of every take of the guest's that it arrived or that
// the guest recorded nothing.
void Soak::checkRecords(size_t h) {
    const std::set<std::string> companionKeys = companionOwes();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(hosts_[h].program->recordingsRoot(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string folder = it->path().filename().string();
        const json record = readJson(it->path() / ".guest-uploads.json");
        if (!record.is_object() || !record.contains("keys") || !record["keys"].is_array()) continue;
        const json uploads = record.value("uploads", json::array());
        for (const json& key : record["keys"]) {
            if (!key.is_object() || !key.value("guest", std::string()).starts_with(kGuestName)) continue;
            ++checked_.records[h];
            const std::string id = key.value("id", std::string());
            const std::string state = key.value("state", std::string());
            std::set<std::string> copies;
            bool unfinished = false;
            for (const json& upload : uploads)
                if (upload.is_object() && upload.value("keyID", std::string()) == id) {
                    copies.insert(upload.value("target", std::string()));
                    unfinished = unfinished || !upload.value("finished", false);
                }
            const std::string where = hosts_[h].name + "'s record of " + folder;
            if (state == "arrived" && (copies.empty() || unfinished))
                fail(where + " says a guest's take arrived, but holds " +
                     (copies.empty() ? "no file of it" : "files of it not here") +
                     " (a take a guest recorded nothing for is named so, never as arrived)");
            if (state != "arrived" && !copies.empty() && !unfinished &&
                (allCopied(guest_, h, folder, copies) ||
                 (companionStarted_ && allCopied(companion_, h, folder, copies))))
                fail(where + " says " + state + " though the guest's files of it arrived byte for byte");
            else if (state != "arrived" && state != "nothingRecorded" &&
                     !companionKeys.contains(key.value("key", std::string())))
                fail(where + " still says " + state + " of a guest's take after the final visits");
        }
    }
}

// A guest's recording that could not start, or stopped on an error, is one its user saw fail:
// the studio says so in its log (and the driver notes what its user was shown).
void Soak::checkRecordingErrors(const Guest& guest) {
    for (const LogLine& line : logLines(guest.program))
        for (const char* failed : {"startRecording failed", "recording stopped: ", "driver: error Запись"})
            if (line.text.starts_with(failed)) {
                fail(guest.label + "'s recording failed: \"" + line.text + "\"");
                break;
            }
}

// Each guest file arrives at a host once, under its guest's name: the same bytes twice, or a
// take's files under more guests' names than there were guests recording it, read as files of
// a guest who was never there.
void Soak::checkArrivedOnce(size_t h) {
    const std::filesystem::path root = hosts_[h].program->recordingsRoot();
    for (const std::string& folder : foldersIn(root)) {
        std::vector<std::filesystem::path> files;
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(root / folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // A file still arriving ends in ".part".
            if (!name.starts_with("guest_") || name.ends_with(".part") || !it->is_regular_file(ec)) continue;
            files.push_back(it->path());
            // "guest_<name>_<file>": the guest's name as the host wrote it.
            names.insert(name.substr(0, name.find('_', 6)));
        }
        for (size_t a = 0; a < files.size(); ++a)
            for (size_t b = a + 1; b < files.size(); ++b)
                if (sameBytes(files[a], files[b]))
                    fail(hosts_[h].name + "'s " + folder + " holds one file twice: " + files[a].filename().string() +
                         " and " + files[b].filename().string());
        size_t recorders = 0;
        for (const Program* guest : {&guest_, &companion_})
            if (!takeFiles(guest->recordingsRoot() / folder).empty()) ++recorders;
        if (names.size() > recorders) {
            std::string list;
            for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
            fail(hosts_[h].name + "'s " + folder + " holds guest files under " + std::to_string(names.size()) +
                 " names (" + list + "), and " + std::to_string(recorders) + " guests recorded that take");
        }
    }
}

// Where a guest's files begin in a host's take. The guest began each part of it with a "driver:
// recording on" after its start into that folder; the take began in the second its folder
// names. Both are whole seconds, each at most 1 s before the moment, and the host places the
// files where the guest said it began, half a round trip and the time the guest says passed
// since it began before it heard it, which a loaded machine delays by a little: so within 3 s. A start held or lost on the way reaches the guest
// seconds late; files placed at the take's start then are off by all of that.
constexpr double kStartsAtSlack = 3.0;
// By the programs' own clocks (the host's and the guest's "driver: began at"), what a loaded
// machine adds to the host's hearing of the guest's word and to the word's way out.
constexpr double kPreciseSlack = 1.5;

void Soak::checkStartsAt(size_t h) {
    const std::vector<LogLine> log = logLines(guest_);
    for (const std::string& folder : foldersIn(hosts_[h].program->recordingsRoot())) checkStartsAt(h, folder, log);
}

// A record is let go at its host's restart once every key in it is closed: a story checks its
// take's as soon as the guest's files are in.
void Soak::checkStartsAt(size_t h, const std::string& folder, const std::vector<LogLine>& log,
                         std::optional<double> precise) {
    const std::filesystem::path root = hosts_[h].program->recordingsRoot();
    {
        const json record = readJson(root / folder / ".guest-uploads.json");
        const std::optional<WallClock::time_point> takeStart = folderStart(folder);
        if (!takeStart || !record.is_object() || !record.contains("keys") || !record["keys"].is_array()) return;
        // The guest's starts into this folder, in order: the take's parts.
        std::vector<WallClock::time_point> parts;
        const std::string start = "startRecording folder=" + folder + " ";
        bool asked = false;
        for (const LogLine& line : log) {
            if (line.text.rfind("startRecording folder=", 0) == 0)
                asked = line.text.rfind(start, 0) == 0;
            else if (asked && line.text == "driver: recording on") {
                parts.push_back(line.at);
                asked = false;
            }
        }
        const std::vector<std::filesystem::path> files = takeFiles(guest_.recordingsRoot() / folder);
        const json uploads = record.value("uploads", json::array());
        for (const json& key : record["keys"]) {
            if (!key.is_object() || !key.value("guest", std::string()).starts_with(kGuestName)) continue;
            const std::string id = key.value("id", std::string());
            std::set<std::string> copies;
            for (const json& upload : uploads)
                if (upload.is_object() && upload.value("keyID", std::string()) == id)
                    copies.insert(upload.value("target", std::string()));
            // The part of the guest's files this key brought: its copies are the guest's bytes.
            std::optional<int> part;
            for (const std::filesystem::path& file : files)
                if (const std::optional<std::string> copy = arrivedCopy(h, folder, file);
                    copy && copies.contains(*copy))
                    part = partOf(file);
            if (!part || *part < 1 || size_t(*part) > parts.size()) continue;
            if (!startsAtChecked_.emplace(h, folder, id).second) continue;
            const bool exact = precise && *part == 1;
            const double began =
                exact ? *precise : std::chrono::duration<double>(parts[size_t(*part) - 1] - *takeStart).count();
            const double slack = exact ? kPreciseSlack : kStartsAtSlack;
            const json at = key.value("startsAt", json());
            const double startsAt = at.is_number() ? at.get<double>() : 0.0;
            ++checked_.startsAt[h];
            if (heldStarts_.contains({h, folder})) ++checked_.heldStarts;
            if (std::abs(startsAt - began) > slack)
                fail(hosts_[h].name + "'s record of " + folder + " places the guest's part " + std::to_string(*part) +
                     " at " + (at.is_number() ? secondsText(startsAt) : "the take's start (no startsAt)") +
                     ", and the guest began it " + secondsText(began) + " into the take (by " +
                     (exact ? "their clocks" : "its log") + ")");
        }
    }
}

// A guest killed during a take and back during it records the rest: its last file of that take
// ends near the host's own, not at its crash.
void Soak::checkCrashReturns() {
    for (const auto& [take, back] : crashReturns_) {
        const auto& [h, folder] = take;
        const std::optional<WallClock::time_point> hostEnd = recordingEnd(hosts_[h].program->recordingsRoot() / folder);
        if (!hostEnd) continue;
        ++checked_.crashReturns;
        std::optional<WallClock::time_point> last;
        for (const std::filesystem::path& file : takeFiles(guest_.recordingsRoot() / folder))
            if (const std::optional<WallClock::time_point> written = lastWrite(file);
                written && (!last || *written > *last))
                last = written;
        if (!last || *last + std::chrono::milliseconds(kCutShortMs) < *hostEnd)
            fail("the guest, back at " + hosts_[h].name + " during its take " + folder + " " +
                 seconds(*hostEnd - back) + " before its stop after its own crash, recorded " +
                 (last ? "nothing of it after " + seconds(*hostEnd - *last) + " before that stop" : "nothing of it"));
    }
}

// A check that must run and checked nothing proves nothing: the run fails.
void Soak::checkChecked() {
    for (size_t h = 0; h < hosts_.size(); ++h) {
        const std::string& name = hosts_[h].name;
        if (!finalTakes_[h])
            fail("the final visit at " + name + " recorded no take");
        else if (!expected_.contains({h, *finalTakes_[h]}))
            fail("the seat tracking never saw the guest seated for the final visit's take " + *finalTakes_[h] + " at " +
                 name);
        if (checked_.lengths[h] == 0) fail("no recording's length was checked at " + name);
        if (checked_.cameras[h] == 0) fail("no camera movie of the guest was decoded whole at " + name);
        // A host that gives no key keeps no record of the guest's takes: only one that gave a
        // key for the final visit's take has one to look at.
        if (checked_.records[h] == 0 && finalTakes_[h] && !keyless(h, *finalTakes_[h]))
            fail("no record of " + name + " named a take of the guest");
        if (checked_.overruns[h] == 0) fail("no recording was held against " + name + "'s stop");
        if (checked_.startsAt[h] == 0 && finalTakes_[h] && !keyless(h, *finalTakes_[h]))
            fail("no place of the guest's files in a take (startsAt) was checked at " + name);
    }
    if (!list_) return;
    for (const std::string& story : listUntested_)
        fail("the fixed story \"" + story + "\" began without the guest where it needs it and tested nothing");
    if (declinesChecked_ == 0) fail("no busy guest's decline was looked at");
    if (checked_.crashReturns == 0) fail("no return during a take after a crash was checked");
    if (checked_.heldStarts == 0) fail("no held start's place in its take (startsAt) was checked");
}

void Soak::check() {
    Counts counts;
    checkGuest({guest_, "the guest", guestEnds_, guestLeft_, guestCrashes_, true}, counts);
    if (companionStarted_)
        checkGuest({companion_, "the second guest", companionEnds_, companionLeft_, noCrashes_, false}, counts);
    checkExpected();
    checkCrashReturns();
    checkRecordingErrors({guest_, "the guest", guestEnds_, guestLeft_, guestCrashes_, true});
    if (companionStarted_)
        checkRecordingErrors({companion_, "the second guest", companionEnds_, companionLeft_, noCrashes_, false});
    std::string summary = "check:";
    for (size_t h = 0; h < hosts_.size(); ++h) {
        checkRecords(h);
        checkStartsAt(h);
        checkArrivedOnce(h);
        summary += " " + hosts_[h].name + " " + std::to_string(counts.takes[h]) + " takes of the guests, " +
                   std::to_string(counts.arrived[h]) + " files arrived, " + std::to_string(counts.owed[h]) +
                   " still owed, " + std::to_string(counts.unsent[h]) + " without a key not sent (their call ended);";
        // The final visit records a take at every host over whole links: a run that shows
        // none checked nothing there.
        if (counts.takes[h] == 0) fail("the guest recorded no take for " + hosts_[h].name);
        if (counts.arrived[h] == 0) fail("no file of the guest arrived at " + hosts_[h].name);
    }
    summary += " " + std::to_string(expected_.size()) +
               " takes the guest was seated for; stories: " + std::to_string(storiesTested_) +
               " with the guest where they need it, " + std::to_string(storiesUntested_) + " without;";
    checkChecked();
    if (storiesUntested_ > storiesTested_)
        fail("most stories tested nothing: " + std::to_string(storiesUntested_) + " of " +
             std::to_string(storiesTested_ + storiesUntested_) + " began without the guest where they need it");
    note(summary + " " + std::to_string(failures_.size()) + " failures");
}

}  // namespace qev::test::soak
