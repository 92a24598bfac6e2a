#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "engine/SettingsProfile.h"
#include "engine/UserStores.h"

// What an upload carried, for its history entry and its messages.
struct UploadContent {
    std::string computer;  // the name the diver knows the computer by
    int dives = -1;        // -1: not known
};

// The finished and pending uploads the tray menu offers, kept as numbered values of the settings
// profile. A pending entry keeps the number of its own offline record under "offlineRecord" + n
// ("none" when its upload left no record), so every pending entry resends the form of its own upload.
// The functions that read or write take the stores they work on, the user's own unless told.
class UploadHistory {
public:
    struct Entry {
        int number;        // history record number
        std::string date;  // "currentDateTime" + number: the menu label
        std::string url;   // "completionURL" + number
        std::string computer;  // "computerName" + number: "Mares M2"; empty in older records
        int dives = -1;        // "diveCount" + number; -1 in older records
    };

    using Content = UploadContent;

    enum class Resend {
        Sent,           // the service took it; the entry is now a finished upload
        Offline,        // the service is still unreachable; nothing changed
        NothingToSend,  // no offline record belongs to the entry; nothing changed
        AlreadySent,    // another program sent it meanwhile: it is filed as finished, nothing was sent
        Busy,           // another program kept sending pending uploads too long; nothing changed
    };

    // The number after the one a counter key holds: 0 when empty, 1 when it is not a number.
    static int nextNumber(const std::string& counterKey, const UserStores& stores = UserStores::user());
    // "%Y/%m/%d - %H:%M" of a local time.
    static std::string formatDateTime(const std::tm& local);
    static std::string now();
    // The menu label of an entry: "17 Dec 14:05 - Mares M2, 3 dives" (the year too when it is
    // not today's year); an entry recorded without its content shows its date alone.
    static std::string label(const Entry& entry, const std::tm& today);
    static std::string label(const Entry& entry);
    // "Mares M2, 3 dives", "3 dives", "Mares M2" or empty.
    static std::string describe(const Content& content);
    // The number of dives in a dive document.
    static int divesIn(const std::string& document);

    // The done button's records; each returns the history number it took and throws NRException
    // when the entry could not be stored.
    static int recordFinished(const std::string& completionUrl, const std::string& dateTime,
                              const Content& content = Content(), const UserStores& stores = UserStores::user());
    // offline: the job found the service unreachable, so the newest offline record is its own.
    static int recordPending(const std::string& completionUrl, const std::string& dateTime, bool offline,
                             const UserStores& stores = UserStores::user());
    // The same, linked to the offline record OfflineRecords::keep returned (-1: none). Exact also
    // when another process keeps a record in between.
    static int recordPendingFor(const std::string& completionUrl, const std::string& dateTime, int offlineRecord,
                                const Content& content = Content(), const UserStores& stores = UserStores::user());

    // Lists offline record offlineRecord as a pending upload within a change that keeps it, so
    // the record is never on disk without its entry. Returns the history number it took.
    static int listPending(SettingsProfile::Change& change, int offlineRecord, const std::string& dateTime);
    // Writes what the newest entry carried, within the change that listed it.
    static void describeNewest(SettingsProfile::Change& change, const Content& content);

    // The entry of a history number, as listed.
    static Entry entry(int historyNumber, const UserStores& stores = UserStores::user());

    // At start: lists again every spooled offline record that no history entry claims (its
    // process ended between keeping and listing it, in a version that did those apart). Returns
    // how many were listed.
    static int relistUnlisted(const UserStores& stores = UserStores::user());

    // Every pending entry, oldest first: the order a round of resends takes them in.
    static std::vector<Entry> allPending(const UserStores& stores = UserStores::user());

    // Up to five entries each, newest first, as the tray menu lists them.
    static std::vector<Entry> pending(const UserStores& stores = UserStores::user());
    static std::vector<Entry> finished(const UserStores& stores = UserStores::user());

    // Sends the pending entry's own offline record again and, once the service took it, drops the
    // record's dives (OfflineRecords::sent). listedPending is how many pending entries the menu
    // showed. A refusal or malformed reply passes as the client's exception, an unreadable record
    // or a history that cannot be stored as NRException. Runs under the resend lock shared by
    // every program of the user (ResendLock), and reads the entry again once it holds it.
    static Resend resend(int historyNumber, size_t listedPending, const UserStores& stores = UserStores::user());

    // The offline record number that belongs to a history entry, or -1 when there is none.
    static int offlineRecordOf(int historyNumber, const UserStores& stores = UserStores::user());
};
