#pragma once
#include <functional>
#include <map>
#include <string>

#include "engine/SettingsProfile.h"
#include "engine/UserStores.h"

// Uploads kept while the service is unreachable ("offline records"), numbered by the setting
// "maximumNumberOffline". Record n keeps its small fields as settings <name><n>, its token in the
// secure profile as auth_token<n>, and its dive document and log as files in a private spool
// folder named by the setting payload<n>, so the settings file stays small. Records written by
// earlier versions kept the document and log inline as xmlFormSend<n> and logFormSend<n>.
// Every function works on the stores it is given, the user's own unless told.
class OfflineRecords {
public:
    typedef std::map<std::string, std::string> Form;

    // What else must change in the same step as keeping record n (the newest dive sent, say).
    using AlsoKept = std::function<void(SettingsProfile::Change&, int n)>;

    // Keeps an upload's form, lists it as a pending upload and returns its record number; record,
    // entry and alsoKept's changes reach the settings in one replace of the file. Throws
    // NRException("The upload could not be kept as a pending upload: <reason>") and then leaves
    // no record behind.
    static int keep(const Form& form, const AlsoKept& alsoKept = AlsoKept(),
                    const UserStores& stores = UserStores::user());

    // The form of record n, whichever version wrote it. Throws NRException when its spooled
    // document or log cannot be read.
    static Form load(int n, const UserStores& stores = UserStores::user());

    // The service took record n: its document and log go, its small fields stay for the history.
    static void sent(int n, const UserStores& stores = UserStores::user());

    // When the record of a payload name was kept ("%Y/%m/%d - %H:%M", local): its spooled
    // document's time, else now. Reads no setting, so it may run within a change.
    static std::string keptAt(const std::string& payload, const UserStores& stores = UserStores::user());

    // Removes spooled files that no record names and that are older than minAgeSeconds (left by
    // a process that ended while keeping a record). Returns how many went.
    static int removeOrphans(long minAgeSeconds = 3600, const UserStores& stores = UserStores::user());

    // The spool folder in the agent's folder: ~/.NerelioAgent/spool for the user's own stores.
    static std::string spoolFolder(const UserStores& stores = UserStores::user());

    // Fields above this size are refused by keep(), except the spooled document and log.
    static const size_t kMaxSmallField = 64 * 1024;
};
