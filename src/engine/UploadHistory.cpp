#include "engine/UploadHistory.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "core/Logger.h"
#include "engine/OfflineRecords.h"
#include "engine/ResendLock.h"
#include "engine/SettingsProfile.h"

namespace {

std::string key(const char* name, int n) { return name + std::to_string(n); }

int intValue(const std::string& text) { return SettingsProfile::leadingNumber(text); }

const char* const kLink = "offlineRecord";
const char* const kNoRecord = "none";

// What an entry carried lives under keys of its own, so the keys earlier versions read keep
// their meaning.
const char* const kComputer = "computerName";
const char* const kDives = "diveCount";

void writeContent(SettingsProfile::Change& c, int n, const UploadHistory::Content& content) {
    if (!content.computer.empty()) c.write(key(kComputer, n), content.computer);
    if (content.dives >= 0) c.write(key(kDives, n), std::to_string(content.dives));
}

std::vector<UploadHistory::Entry> listed(const char* pendingValue, const UserStores& stores) {
    std::vector<UploadHistory::Entry> entries;
    for (int i = intValue(stores.settings.read("maximumNumber")); i >= 0 && entries.size() < 5; --i) {
        if (stores.settings.read(key("isPending", i)) == pendingValue)
            entries.push_back(UploadHistory::entry(i, stores));
    }
    return entries;
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes the next history number and writes the whole entry within one locked change, so entries
// of several processes never share a number.
int writeEntry(SettingsProfile::Change& c, const std::string& url, const std::string& dateTime, const char* pending) {
    int n = c.bump("maximumNumber");
    c.write(key("completionURL", n), url);
    c.write(key("currentDateTime", n), dateTime);
    c.write(key("isPending", n), pending);
    return n;
}

// The same as one update of its own; extra adds the entry's other settings.
int recordEntry(SettingsProfile& settings, const std::string& url, const std::string& dateTime,
                const char* pending, const std::function<void(SettingsProfile::Change&, int)>& extra) {
    int n = -1;
    settings.update([&](SettingsProfile::Change& c) {
        n = writeEntry(c, url, dateTime, pending);
        extra(c, n);
    });
    return n;
}

}  // namespace

int UploadHistory::nextNumber(const std::string& counterKey, const UserStores& stores) {
    std::string counter = stores.settings.read(counterKey);
    return counter.empty() ? 0 : intValue(counter) + 1;
}

std::string UploadHistory::formatDateTime(const std::tm& local) {
    char text[64];
    strftime(text, sizeof text, "%Y/%m/%d - %H:%M", &local);
    return text;
}

UploadHistory::Entry UploadHistory::entry(int n, const UserStores& stores) {
    SettingsProfile& settings = stores.settings;
    Entry e{n, settings.read(key("currentDateTime", n)), settings.read(key("completionURL", n)),
            settings.read(key(kComputer, n)), -1};
    const std::string dives = settings.read(key(kDives, n));
    if (!dives.empty() && dives.find_first_not_of("0123456789") == std::string::npos && dives.size() < 9)
        e.dives = std::stoi(dives);
    return e;
}

std::string UploadHistory::describe(const Content& content) {
    std::string text = content.computer;
    if (content.dives >= 0) {
        if (!text.empty()) text += ", ";
        text += std::to_string(content.dives) + (content.dives == 1 ? " dive" : " dives");
    }
    return text;
}

std::string UploadHistory::label(const Entry& entry, const std::tm& today) {
    std::string date = entry.date;
    int year, month, day, hour, minute;
    char end;
    // The stored text keeps the form earlier versions wrote and read; the menu shows it shorter.
    if (std::sscanf(entry.date.c_str(), "%4d/%2d/%2d - %2d:%2d%c", &year, &month, &day, &hour, &minute, &end) == 5 &&
        month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour < 24 && minute >= 0 && minute < 60) {
        char text[64];
        if (year == today.tm_year + 1900)
            std::snprintf(text, sizeof text, "%d %s %02d:%02d", day, kMonths[month - 1], hour, minute);
        else
            std::snprintf(text, sizeof text, "%d %s %d %02d:%02d", day, kMonths[month - 1], year, hour, minute);
        date = text;
    }
    const std::string content = describe({entry.computer, entry.dives});
    if (content.empty()) return date;
    return date.empty() ? content : date + " - " + content;
}

std::string UploadHistory::label(const Entry& entry) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return label(entry, local);
}

int UploadHistory::divesIn(const std::string& document) {
    int count = 0;
    for (size_t at = document.find("<DIVE>"); at != std::string::npos; at = document.find("<DIVE>", at + 6)) ++count;
    return count;
}

std::string UploadHistory::now() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return formatDateTime(local);
}

int UploadHistory::recordFinished(const std::string& completionUrl, const std::string& dateTime,
                                  const Content& content, const UserStores& stores) {
    return recordEntry(stores.settings, completionUrl, dateTime, "false", [&](SettingsProfile::Change& c, int n) {
        c.write("checkLastUpload", "yes");
        writeContent(c, n, content);
    });
}

int UploadHistory::recordPending(const std::string& completionUrl, const std::string& dateTime,
                                 bool offline, const UserStores& stores) {
    return recordEntry(stores.settings, completionUrl, dateTime, "true", [&](SettingsProfile::Change& c, int n) {
        std::string record = offline ? c.read("maximumNumberOffline") : std::string();
        c.write("checkPendingUpload", "yes");
        c.write(key(kLink, n), record.empty() ? kNoRecord : std::to_string(intValue(record)));
    });
}

int UploadHistory::recordPendingFor(const std::string& completionUrl, const std::string& dateTime,
                                    int offlineRecord, const Content& content, const UserStores& stores) {
    return recordEntry(stores.settings, completionUrl, dateTime, "true", [&](SettingsProfile::Change& c, int n) {
        c.write("checkPendingUpload", "yes");
        writeContent(c, n, content);
        c.write(key(kLink, n), offlineRecord < 0 ? kNoRecord : std::to_string(offlineRecord));
    });
}

int UploadHistory::listPending(SettingsProfile::Change& c, int offlineRecord, const std::string& dateTime) {
    int n = writeEntry(c, "", dateTime, "true");
    c.write("checkPendingUpload", "yes");
    c.write(key(kLink, n), std::to_string(offlineRecord));
    return n;
}

void UploadHistory::describeNewest(SettingsProfile::Change& c, const Content& content) {
    const std::string newest = c.read("maximumNumber");
    if (!newest.empty()) writeContent(c, intValue(newest), content);
}

int UploadHistory::relistUnlisted(const UserStores& stores) {
    SettingsProfile& settings = stores.settings;
    const std::string maxOffline = settings.read("maximumNumberOffline");
    if (maxOffline.empty()) return 0;
    std::set<int> claimed;
    const std::string maxHistory = settings.read("maximumNumber");
    for (int i = maxHistory.empty() ? -1 : intValue(maxHistory); i >= 0; --i) {
        int m = offlineRecordOf(i, stores);
        if (m >= 0) claimed.insert(m);
    }
    // Only records of this version's spool: an inline record of an earlier version may have been
    // sent already, and would go out twice.
    std::vector<int> unlisted;
    for (int m = 0; m <= intValue(maxOffline); ++m)
        if (!claimed.count(m) && !settings.read(key("payload", m)).empty()) unlisted.push_back(m);
    if (unlisted.empty()) return 0;
    int listed = 0;
    settings.update([&](SettingsProfile::Change& c) {
        listed = 0;
        std::set<std::string> links;
        const std::string max = c.read("maximumNumber");
        for (int i = max.empty() ? -1 : intValue(max); i >= 0; --i) links.insert(c.read(key(kLink, i)));
        // Oldest first, so the newest record gets the newest entry. Another process may have
        // listed or sent one since it was read.
        for (int m : unlisted) {
            if (c.read(key("payload", m)).empty() || links.count(std::to_string(m))) continue;
            listPending(c, m, OfflineRecords::keptAt(c.read(key("payload", m)), stores));
            ++listed;
        }
    });
    if (listed) LOG_WARNING("%d pending upload(s) had no entry in the tray menu and are listed again", listed);
    return listed;
}

std::vector<UploadHistory::Entry> UploadHistory::pending(const UserStores& stores) {
    if (stores.settings.read("maximumNumber").empty() || stores.settings.read("checkPendingUpload") != "yes")
        return {};
    return listed("true", stores);
}

std::vector<UploadHistory::Entry> UploadHistory::allPending(const UserStores& stores) {
    std::vector<Entry> entries;
    const std::string max = stores.settings.read("maximumNumber");
    if (max.empty() || stores.settings.read("checkPendingUpload") != "yes") return entries;
    for (int i = 0, last = intValue(max); i <= last; ++i)
        if (stores.settings.read(key("isPending", i)) == "true") entries.push_back(entry(i, stores));
    return entries;
}

std::vector<UploadHistory::Entry> UploadHistory::finished(const UserStores& stores) {
    if (stores.settings.read("maximumNumber").empty() || stores.settings.read("checkLastUpload").empty())
        return {};
    return listed("false", stores);
}

int UploadHistory::offlineRecordOf(int historyNumber, const UserStores& stores) {
    SettingsProfile& settings = stores.settings;
    std::string link = settings.read(key(kLink, historyNumber));
    if (link == kNoRecord) return -1;
    if (!link.empty()) return intValue(link);

    // An entry recorded before entries kept their link: pair the unlinked pending entries with the
    // offline records no entry claims, newest with newest. A single pending upload thus resends
    // the newest record.
    std::string maxOffline = settings.read("maximumNumberOffline");
    if (maxOffline.empty()) return -1;
    std::set<int> claimed;
    std::vector<int> unlinked;
    for (int i = intValue(settings.read("maximumNumber")); i >= 0; --i) {
        std::string l = settings.read(key(kLink, i));
        if (!l.empty()) {
            if (l != kNoRecord) claimed.insert(intValue(l));
        } else if (settings.read(key("isPending", i)) == "true") {
            unlinked.push_back(i);
        }
    }
    size_t position = 0;
    while (position < unlinked.size() && unlinked[position] != historyNumber) ++position;
    if (position == unlinked.size()) return -1;
    for (int m = intValue(maxOffline); m >= 0; --m) {
        if (claimed.count(m)) continue;
        if (position == 0) return m;
        --position;
    }
    return -1;
}

UploadHistory::Resend UploadHistory::resend(int historyNumber, size_t listedPending, const UserStores& stores) {
    SettingsProfile& settings = stores.settings;
    // One sender at a time among all the user's programs, from the request to the filed entry.
    ResendLock lock(settings.path(), SettingsProfile::lockWait());
    if (!lock.held()) {
        LOG_INFO("Pending upload %d is not sent now: %s", historyNumber, lock.why().c_str());
        return Resend::Busy;
    }
    // Read again under the lock: another program may have sent it while this one waited.
    if (settings.read(key("isPending", historyNumber)) != "true") {
        LOG_INFO("Pending upload %d was sent by another program", historyNumber);
        return Resend::AlreadySent;
    }
    const std::string link = settings.read(key(kLink, historyNumber));
    int m = offlineRecordOf(historyNumber, stores);
    if (m < 0 && link != kNoRecord) {
        LOG_WARNING("Pending upload %d has no offline record to send", historyNumber);
        return Resend::NothingToSend;
    }
    if (m >= 0) {
        if (stores.send(OfflineRecords::load(m, stores)) == 0) return Resend::Offline;
    }
    settings.update([&](SettingsProfile::Change& c) {
        if (m >= 0) {
            // Claim the record so an older unlinked entry can never pair with it again.
            c.write(key(kLink, historyNumber), std::to_string(m));
            c.write(key("completionURL", historyNumber), c.read("completion_form_url"));
        }
        // An entry whose upload reached the service without a completion address left no record:
        // its dives are there already, so it is filed as finished without sending anything.
        c.write(key("isPending", historyNumber), "false");
        // It is a finished upload now, so the "Last uploads" list must show it even when no upload
        // has finished directly before.
        c.write("checkLastUpload", "yes");
        // Only when no other entry is pending: another program may have listed one meanwhile.
        bool othersPending = false;
        const std::string max = c.read("maximumNumber");
        for (int i = max.empty() ? -1 : intValue(max); i >= 0 && !othersPending; --i)
            othersPending = i != historyNumber && c.read(key("isPending", i)) == "true";
        if (listedPending == 1 && !othersPending) c.write("checkPendingUpload", "no");
    });
    if (m >= 0) {
        // The entry is filed as sent already; a payload left behind only takes disk space.
        try {
            OfflineRecords::sent(m, stores);
        } catch (const NRException& e) {
            LOG_WARNING("Pending upload %d was sent, but its dives stay in the spool folder: %s", historyNumber,
                        e.what());
        }
    }
    return Resend::Sent;
}
