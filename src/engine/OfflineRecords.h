#pragma once
#include <map>
#include <string>

// Uploads kept while the service is unreachable ("offline records"), numbered by the setting
// "maximumNumberOffline". Record n keeps its small fields as settings <name><n>, its token in the
// secure profile as auth_token<n>, and its dive document and log as files in a private spool
// folder named by the setting payload<n>, so the settings file stays small. Records written by
// earlier versions kept the document and log inline as xmlFormSend<n> and logFormSend<n>.
class OfflineRecords {
public:
    typedef std::map<std::string, std::string> Form;

    // Keeps an upload's form and returns its record number. Throws NRException("The upload could
    // not be kept as a pending upload: <reason>") and then leaves no record behind.
    static int keep(const Form& form);

    // The form of record n, whichever version wrote it. Throws NRException when its spooled
    // document or log cannot be read.
    static Form load(int n);

    // The service took record n: its document and log go, its small fields stay for the history.
    static void sent(int n);

    // ~/.NerelioAgent/spool
    static std::string spoolFolder();

    // Fields above this size are refused by keep(), except the spooled document and log.
    static const size_t kMaxSmallField = 64 * 1024;
};
