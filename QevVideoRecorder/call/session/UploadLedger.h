#pragma once

#include "call/session/GuestIdentities.h"
#include "call/transport/ControlMessage.h"

#include <QUuid>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qev {

// The host's ledger of what its guests owe: for each take (recording folder) every guest was
// told to record, under the upload key it was given for it, whether its files are still owed
// (granted, offered, receiving), have arrived, or were given up on for this call. Every rule
// about a guest that leaves, comes back on a new link, is removed, or is named as missing asks
// it. The byte receiver holds the uploads themselves; it tells the ledger each fact as it
// happens (an offer taken or not, a file moved into place), and the ledger keeps per take only
// the ids of its files that are not here yet. What a restart needs (the keys, whether each
// take's files arrived, the uploads to resume) is kept with the take, in the folder's record
// (upload::kResumeFileName, owner-only), and read back at start.
//
// A take's key stays until its files have arrived (its guest said it offered them all, and
// none of them is unfinished) or the take's folder is gone: only then does the host tell the
// guest, with proof, that it takes no more of them.
//
// Its jobs live apart: the table of debts and its bound (UploadLedger.cpp), the keys and their
// proofs (UploadLedgerKeys.cpp), the call's wait and its missing names (UploadLedgerWait.cpp),
// the record file a take's folder keeps for a restart (UploadLedgerRecord.cpp), and who the
// guests are (GuestIdentities, kept under the ledger's lock).
//
// Threads: any; guarded by the object's own lock, which is never held while calling out or
// writing, but for the rename that puts a finished file in place (finish). The receiver calls
// it while holding its own lock, never the other way round.
class UploadLedger {
public:
    using Clock = std::chrono::steady_clock;

    // Where one take's files stand for one guest.
    enum class State {
        granted,    // told to record; nothing offered yet
        offered,    // the guest said it offered every file
        receiving,  // files are on their way
        arrived,    // said all offered, and every one of them is here: nothing more is owed
        givenUp,    // this call stopped waiting (silent, gone); still owed to a later call
        // said all offered without ever offering a file of it: the guest recorded nothing of
        // this take (it did not follow the start); nothing is owed
        nothingRecorded,
    };
    // Whether nothing more of a take in `state` is owed: its files arrived, or there were none.
    static bool closed(State state) { return state == State::arrived || state == State::nothingRecorded; }
    static const char* stateName(State state);
    // The state of that name; none for another text.
    static std::optional<State> stateNamed(const std::string& text);

    // One upload as the ledger knows it; a keyed one goes into its folder's record.
    struct Kept {
        QUuid id;
        std::string keyID;     // empty: a guest given no key (not kept across a restart)
        std::string sender;    // the sanitised roster name it was first offered under
        std::string fileName;  // sanitised
        std::string target;    // the finished file's name in the folder
        int64_t size = 0;
        bool finished = false;
    };
    // What a folder's record held: its keys are known to the ledger from then on.
    struct Loaded {
        std::string folder;
        std::vector<Kept> uploads;
    };
    // A participant seated on a link.
    struct Seat {
        QUuid id;
        std::string name;
    };

    explicit UploadLedger(std::filesystem::path recordingsRoot);
    UploadLedger(const UploadLedger&) = delete;
    UploadLedger& operator=(const UploadLedger&) = delete;

    // ---- keys and proofs (UploadLedgerKeys.cpp) -------------------------------------------------

    // A new key for each of `seats`, told to record into `folderName`: each owes that take's
    // files from now on, and the call waits for them. A key is empty when no random bytes
    // could be had or the folder's name is not clean (that guest still owes, known by its seat).
    // `startsAt`: the seats were told after the take's start (they joined or came back since),
    // this many seconds into it, where their files begin; the take's record says so.
    std::vector<std::vector<uint8_t>> grant(const std::string& folderName, const std::vector<Seat>& seats,
                                            Clock::time_point now, std::optional<double> startsAt = std::nullopt);
    // A guest's uploadCheck on a link with the binding `linkBinding`, `guest` the participant
    // seated on it: uploadProof while the key's files are owed; uploadUnknown with the code that
    // proves this host holds the key once they arrived or the take's folder is gone (only such
    // an answer ends the guest's uploads); a bare uploadUnknown for a key it never held. From
    // then on that participant holds the key if the check carries its code over the link.
    // None for a check that isn't well formed.
    std::optional<ControlMessage> check(const QUuid& guest, const ControlMessage::UploadCheck& check,
                                        std::span<const uint8_t> linkBinding);
    // Whether `holderProof` is the code under the key `keyID` over the link with `linkBinding`
    // (upload::holderProof, compared in constant time): whoever sent it holds the key.
    bool provesHolder(const std::string& keyID, std::span<const uint8_t> holderProof,
                      std::span<const uint8_t> linkBinding) const;
    // Whether `guest` has shown it holds the key `keyID`.
    bool holds(const QUuid& guest, const std::string& keyID) const;
    // The key of `folder` that `guest` has shown it holds, if any; `owed`: only one whose
    // files are still owed.
    std::optional<std::string> keyFor(const QUuid& guest, const std::string& folder, bool owed = false) const;
    // The folder of the take under `keyID`, if the ledger knows that key.
    std::optional<std::string> folderOf(const std::string& keyID) const;
    // Whether the seats `a` and `b` are the same guest: they proved one identity (a guest key,
    // or the key of a take given to the other).
    bool sameGuest(const QUuid& a, const QUuid& b) const;
    // Whether the files of the key `keyID` are still owed.
    bool owes(const std::string& keyID) const;
    std::optional<State> state(const std::string& keyID) const;
    // The participant left: what it showed counts no more, and nothing it still sends (an offer
    // or a word handled on another thread as it goes) is booked.
    void forget(const QUuid& guest);
    // Whether `guest` has left (forget, left): a seat is never taken again under the same id.
    bool gone(const QUuid& guest) const;

    // ---- who the guests are (GuestIdentities) ---------------------------------------------------

    // A guest key for the seat `seat`, to go with its welcome: its identity with this host,
    // which it proves on later links (check). Empty when none could be made.
    std::vector<uint8_t> identify(const QUuid& seat);
    // Whether the guest seated as `seat`, which says it records the take under the key
    // `recording` (none: no take of this host's), records the take into `folder` now: it was
    // told to on this very seat, or the key it records under is one of that take's given to it
    // (that guest, whichever seat it had). A guest that proved no guest key says nothing of what
    // it records: it records the take when it was told to on a link it still has, or showed
    // that take's key.
    bool records(const QUuid& seat, const std::string& folder, const std::optional<std::string>& recording) const;
    // The identity (guest key id) of the guest given `keyID`; empty when none is known.
    std::string identityOf(const std::string& keyID) const;

    // ---- the record file (UploadLedgerRecord.cpp) -----------------------------------------------

    // A folder's record as it stands at one moment: made under the lock, written later
    // without holding anybody up.
    struct Record {
        std::string folder;
        uint64_t generation = 0;
        std::optional<std::string> text;  // none: the folder keeps no record (it goes)
    };
    // The folder's record as the ledger holds it now, listing of `uploads` (the receiver's, of
    // that folder, the oldest first) those under its keys; a folder without keys keeps none.
    Record record(const std::string& folder, const std::vector<Kept>& uploads);
    // Writes a record (owner-only, synced, in one step) or removes the folder's, unless a later
    // one of the folder has been written already or the same text is there.
    void write(const Record& record);
    // Reads the records of the folders directly below the root: their keys, the state of each
    // and the uploads they list become known. A folder whose keys all arrived loses its record.
    std::vector<Loaded> load();

    // ---- the call's wait (UploadLedgerWait.cpp) -------------------------------------------------

    // A complete upload into `folder`, sent by `guest`, goes into place: `move` (the rename into
    // the folder) runs under the ledger's lock and the file is recorded as here in the same step,
    // so whoever sees it in the folder and asks the ledger hears that it arrived. It is here for
    // that guest's takes only: another seat's offer of the same id is not. False (nothing
    // recorded) when `move` fails.
    bool finish(const std::string& folder, const QUuid& upload, const QUuid& guest, const std::function<bool()>& move);
    // `guest` proved it holds `keyID`: a guest given that key whose link dropped is this one
    // back; what it owed passes to it (it owes until it offers again). Whether there was such a
    // guest.
    bool proven(const QUuid& guest, const std::string& keyID, Clock::time_point now);
    // The take (its folder) the guest holding `keyID`, proving it as `seat`, may still be
    // recording though the host runs another one or none (`running`, the folder of the take it
    // runs): its files are owed, nothing of them was offered in this call nor said to be, and
    // `seat` is not the one it was given or taken on (that link heard every stop in its order).
    // Whatever this call waits for.
    std::optional<std::string> missedStop(const std::string& keyID, const QUuid& seat,
                                          const std::optional<std::string>& running) const;
    // Whether `guest` was told to record the take into `folder` (given its key, or showed it).
    bool toldToRecord(const QUuid& guest, const std::string& folder) const;
    // `guest` has shown every key it holds (keysShown). A take given to the same guest on
    // another seat (an identity it proved: its guest key, or the key of a take given to it), in
    // this run of the host or an earlier one, whose key it did not show is one whose start that
    // guest never heard: it holds every key from the moment it hears a start until
    // its host proves the take closed. Nothing of it was offered nor said, so it recorded
    // nothing of it (nothingRecorded), and nothing of it is owed. The folders whose records
    // changed, to be written.
    std::vector<std::string> keysShown(const QUuid& guest);
    // The seconds into the take where the files under `keyID` begin, for a guest told after
    // the take's start; none for one told at the start.
    std::optional<double> startsAt(const std::string& keyID) const;
    // The name of the guest given `keyID` when it owes the take: departed and waited for by
    // this call, or owed from an earlier call or run.
    std::optional<std::string> departedOwing(const std::string& keyID) const;
    // The seat other than `except` that owes under `keyID` on a live link, if any.
    std::optional<QUuid> seatOwing(const std::string& keyID, const QUuid& except) const;
    // The receiver took `guest`'s offer of `upload` into `folder`, under `keyID` (empty: none);
    // `earlier` offered it before; `finished`: it was whole already and went into place.
    void offered(const Seat& guest, const std::string& folder, const QUuid& upload, const std::string& keyID,
                 const std::optional<QUuid>& earlier, bool finished, Clock::time_point now);
    // The receiver holds `guest`'s offer of `upload` into `folder` (under `keyID`, empty: none)
    // without an answer: it waits for a free place, or was refused. Until an offer of the same
    // upload is taken, the take it belongs to is owed and its guest is waited for: a guest's
    // word that it offered all never makes the take arrived while one of its files was not
    // taken.
    void unanswered(const Seat& guest, const std::string& folder, const QUuid& upload, const std::string& keyID,
                    Clock::time_point now);
    // The guest says it has offered every file of its take into `folder`: once none of them is
    // unfinished, the take's files are here. `keyID`: of the take under that key only (a guest
    // that recorded the take in parts, each under its own key), when the guest was given it or
    // proved it; empty: of every take of that folder the guest owes. The folders whose records
    // changed, to be written.
    std::vector<std::string> saidAll(const QUuid& guest, const std::string& folder, Clock::time_point now,
                                     const std::string& keyID = {});
    // `guest` said its recording of the take into `folder` (under `keyID`; empty: the one grant
    // of that folder it holds without a key) began `seconds` into the take: where its files
    // begin. Booked on that grant only, never on another guest's. The folders whose records
    // changed, to be written.
    std::vector<std::string> began(const QUuid& guest, const std::string& folder, const std::string& keyID,
                                   double seconds);
    // A sign of life from `guest` (a chunk).
    void heard(const QUuid& guest, Clock::time_point now);
    // The host's recording stopped: from now on silence counts.
    void stopped(Clock::time_point now);
    // `guest`'s link ended; `mayReturn`: it was lost rather than left (bye, removal), so one
    // still owing is waited for to come back. From now on that seat counts for nothing: one back
    // is a new seat, which shows its key.
    void left(const QUuid& guest, bool mayReturn, Clock::time_point now);
    // The call ends: it waits for nobody any more. What is owed stays owed to a later call.
    void endCall();

    struct Settled {
        size_t owing = 0;                  // guests the call still waits for
        std::vector<std::string> lines;    // for the log: whom it stopped waiting for
        std::optional<double> nextCheck;   // seconds to the next time-out
        std::vector<std::string> folders;  // whose records to write: takes whose files arrived
    };
    // Settles the call's wait at `now`: takes whose files all arrived end, and guests silent
    // for `silence` seconds after the stop, or gone for `rejoin` seconds, are given up on.
    Settled settle(Clock::time_point now, double silence, double rejoin);
    // The names of the guests whose files of `folder` this call stopped waiting for, or still
    // waits for; one whose files all arrived is not named. At most kMaxMissed names: how many
    // more there are is counted.
    struct Missing {
        std::vector<std::string> names;
        size_t more = 0;
        // The guests told to record that take that recorded nothing of it (nothingRecorded);
        // at most kMaxMissed.
        std::vector<std::string> nothing;
    };
    Missing missing(const std::string& folder) const;

    // Limits: takes held (past it the oldest whose files arrived go, and new grants are refused
    // rather than an owed take forgotten), given-up names remembered (past it the oldest of
    // another take go, and a take's further names are counted).
    static constexpr size_t kMaxDebts = 4096;
    static constexpr size_t kMaxMissed = 64;

private:
    // What one guest owes for one take.
    struct Debt {
        std::vector<uint8_t> key;  // empty: a guest given no key, known by its seat only
        std::string folder;
        std::string name;
        State state = State::granted;
        uint64_t order = 0;  // of the grant, for the limit
        // This call's wait.
        bool waited = false;
        std::optional<QUuid> seat;  // the participant given it, or that took it over
        bool departed = false;      // its link dropped: waited for until it comes back
        bool stopped = false;       // the host's recording stopped: silence counts
        bool resumed = false;       // taken up again by an offer: owed while it comes
        bool offeredAny = false;    // something of it was offered in this call
        bool everOffered = false;   // something of it was offered, in any call or run
        bool said = false;          // the guest said it offered every file of the take
        // The seconds into the take where its files begin: told after the take's start, or as
        // its guest said when its recording began.
        std::optional<double> startsAt;
        // The identity of the guest it was given to (empty: none known); kept in the record.
        std::string identity;
        // The seat it was given on, whoever took it over since.
        std::optional<QUuid> givenTo;
        bool begun = false;  // its guest said when its recording began (this run)
        // Nothing recorded under it because its guest never heard the start, and told to
        // record the same take later under another key, which speaks for that guest's files.
        bool followed = false;
        Clock::time_point heard{};
        // Its files offered and not here yet: receiving, waiting for a place, refused, or
        // pushed out, until the file is moved into place. The take can't have arrived
        // meanwhile. Past kMaxOpen only that there were more is kept, which holds it owed.
        std::set<QUuid> open;
        bool openMore = false;
    };
    static constexpr size_t kMaxOpen = 64;
    void openLocked(Debt& debt, const QUuid& upload);
    // A file of `due` was offered by `seat`: its files are on their way, and the call waits.
    void comingLocked(Debt& due, const QUuid& seat, Clock::time_point now);
    using Debts = std::map<std::string, Debt>;  // by key id, or "seat <id> <folder>" for none

    // The debt id of a guest given no key: its seat and the take.
    static std::string keylessID(const QUuid& seat, const std::string& folder);
    std::optional<Loaded> loadFolder(const std::string& folder);
    bool provesHolderLocked(const std::string& keyID, std::span<const uint8_t> holderProof,
                            std::span<const uint8_t> linkBinding) const;
    Record recordLocked(const std::string& folder, const std::vector<Kept>& uploads);
    // Whether a file of `debt` was offered and is not here.
    bool unfinishedLocked(const Debt& debt) const;
    bool settledLocked(const Debt& debt) const;
    // The takes into `folder` whose guests said all is offered and none of whose files is
    // unfinished have arrived: their keys answer with the proof that they take no more. The
    // folder joins `changed`, its record to be made anew; the next start removes a record whose
    // keys all arrived.
    void arriveDoneLocked(const std::string& folder, std::vector<std::string>* changed);
    // The folder is gone: its keys answer so, and nothing of it is kept.
    void dropFolderLocked(const std::string& folder);
    void retireLocked(const std::string& keyID, std::vector<uint8_t> key);
    // The guest of the debt `id` is named as missing for its take.
    void missLocked(const std::string& id, const Debt& debt);
    // `guest`'s upload into `folder` is here: it is no longer open for that guest's takes.
    void hereLocked(const std::string& folder, const QUuid& upload, const QUuid& guest);
    // Whether `guest` may act on the debt `id`: it was given it, or proved its key.
    bool ownsLocked(const std::string& id, const Debt& debt, const QUuid& guest) const;
    // The debt of the key `keyID` if `guest` was given that key or proved it; none otherwise: an
    // act of a seat counts against its own take, never another's, whatever key or upload it names.
    Debts::iterator keyedLocked(const QUuid& guest, const std::string& keyID);
    void goneLocked(const QUuid& guest);
    void boundLocked();
    Debts::iterator debtOfLocked(const QUuid& guest, const std::string& folder);
    // Lets the least used identities go past the table's bound, never one a held take names.
    void boundIdentitiesLocked();
    void keysShownLocked(const QUuid& guest, std::vector<std::string>& changed, std::vector<std::string>& lines);

    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    Debts debts_;
    std::map<QUuid, std::set<std::string>> proven_;  // the key ids each participant holds
    // Who the seats are; a seat's entry goes with it from gone_.
    GuestIdentities identities_;
    uint64_t granted_ = 0;
    // Keys whose files arrived or whose folder is gone, the latest last: they let no one in,
    // but a guest still keeping an upload under one (its confirmation was lost) is told, with
    // the proof, to stop.
    static constexpr size_t kMaxRetired = 256;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> retired_;
    // The guests whose files this call stopped waiting for, oldest first: each by its debt (key
    // id or seat), which only its own guest's files clear; the name is for the list alone.
    struct Missed {
        std::string folder;
        std::string debt;
        std::string name;
    };
    std::vector<Missed> missed_;
    // The seats that left, the latest last: nothing they still send counts.
    static constexpr size_t kMaxGone = 4096;
    std::set<QUuid> gone_;
    std::deque<QUuid> goneOrder_;
    // Per folder, the names past the bound that were counted rather than kept.
    std::map<std::string, size_t> missedMore_;
    // Folders known to have been there (a record read or written): one gone since was deleted.
    std::set<std::string> onDisk_;
    uint64_t generation_ = 0;  // of the latest record made
    // Held while a record is written; per folder the generation and text of the latest written.
    std::mutex writeMutex_;
    std::map<std::string, std::pair<uint64_t, std::optional<std::string>>> written_;
};

}  // namespace qev
