#include "engine/UploadHistory.h"

#include <cstdlib>
#include <set>

#include "core/Logger.h"
#include "engine/Pelagor.h"

namespace {

std::string key(const char* name, int n) { return name + std::to_string(n); }

// A counter's value: its leading decimal digits, 0 when it does not start with one.
int intValue(const std::string& text) {
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 100000000) break;
        n = n * 10 + (c - '0');
    }
    return static_cast<int>(n);
}

const char* const kLink = "offlineRecord";
const char* const kNoRecord = "none";

std::vector<UploadHistory::Entry> listed(const char* pendingValue) {
    std::vector<UploadHistory::Entry> entries;
    for (int i = intValue(Pelagor::readProfile("maximumNumber")); i >= 0 && entries.size() < 5; --i) {
        if (Pelagor::readProfile(key("isPending", i)) == pendingValue)
            entries.push_back({i, Pelagor::readProfile(key("currentDateTime", i)),
                               Pelagor::readProfile(key("completionURL", i))});
    }
    return entries;
}

int recordEntry(const std::string& url, const std::string& dateTime, const char* pending) {
    int n = UploadHistory::nextNumber("maximumNumber");
    Pelagor::writeProfile(key("completionURL", n), url);
    Pelagor::writeProfile(key("currentDateTime", n), dateTime);
    Pelagor::writeProfile("maximumNumber", std::to_string(n));
    Pelagor::writeProfile(key("isPending", n), pending);
    return n;
}

}  // namespace

int UploadHistory::nextNumber(const std::string& counterKey) {
    std::string counter = Pelagor::readProfile(counterKey);
    return counter.empty() ? 0 : intValue(counter) + 1;
}

std::string UploadHistory::formatDateTime(const std::tm& local) {
    char text[64];
    strftime(text, sizeof text, "%Y/%m/%d - %H:%M", &local);
    return text;
}

std::string UploadHistory::now() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return formatDateTime(local);
}

int UploadHistory::recordFinished(const std::string& completionUrl, const std::string& dateTime) {
    int n = recordEntry(completionUrl, dateTime, "false");
    Pelagor::writeProfile("checkLastUpload", "yes");
    return n;
}

int UploadHistory::recordPending(const std::string& completionUrl, const std::string& dateTime,
                                 bool offline) {
    std::string record = offline ? Pelagor::readProfile("maximumNumberOffline") : std::string();
    int n = recordEntry(completionUrl, dateTime, "true");
    Pelagor::writeProfile("checkPendingUpload", "yes");
    Pelagor::writeProfile(key(kLink, n), record.empty() ? kNoRecord : std::to_string(intValue(record)));
    return n;
}

std::vector<UploadHistory::Entry> UploadHistory::pending() {
    if (Pelagor::readProfile("maximumNumber").empty() || Pelagor::readProfile("checkPendingUpload") != "yes")
        return {};
    return listed("true");
}

std::vector<UploadHistory::Entry> UploadHistory::finished() {
    if (Pelagor::readProfile("maximumNumber").empty() || Pelagor::readProfile("checkLastUpload").empty())
        return {};
    return listed("false");
}

int UploadHistory::offlineRecordOf(int historyNumber) {
    std::string link = Pelagor::readProfile(key(kLink, historyNumber));
    if (link == kNoRecord) return -1;
    if (!link.empty()) return intValue(link);

    // An entry recorded before entries kept their link: pair the unlinked pending entries with the
    // offline records no entry claims, newest with newest. A single pending upload thus resends
    // the newest record.
    std::string maxOffline = Pelagor::readProfile("maximumNumberOffline");
    if (maxOffline.empty()) return -1;
    std::set<int> claimed;
    std::vector<int> unlinked;
    for (int i = intValue(Pelagor::readProfile("maximumNumber")); i >= 0; --i) {
        std::string l = Pelagor::readProfile(key(kLink, i));
        if (!l.empty()) {
            if (l != kNoRecord) claimed.insert(intValue(l));
        } else if (Pelagor::readProfile(key("isPending", i)) == "true") {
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

UploadHistory::Resend UploadHistory::resend(int historyNumber, size_t listedPending) {
    const std::string link = Pelagor::readProfile(key(kLink, historyNumber));
    int m = offlineRecordOf(historyNumber);
    if (m < 0 && link != kNoRecord) {
        LOG_WARNING("Pending upload %d has no offline record to send", historyNumber);
        return Resend::NothingToSend;
    }
    if (m >= 0) {
        std::string token = Pelagor::readSecureProfile(key("auth_token", m));
        // Earlier installations kept the token in the settings profile.
        if (token.empty()) token = Pelagor::readProfile(key("auth_token", m));
        int status = Pelagor::instance()->PendingUploadToServer(
            Pelagor::readProfile(key("user_id", m)), token, Pelagor::readProfile(key("apikey", m)),
            Pelagor::readProfile(key("xmlFormSend", m)), Pelagor::readProfile(key("logFormSend", m)),
            Pelagor::readProfile(key("verFormSend", m)), Pelagor::readProfile(key("computer_model", m)));
        if (status == 0) return Resend::Offline;
        // Claim the record so an older unlinked entry can never pair with it again.
        Pelagor::writeProfile(key(kLink, historyNumber), std::to_string(m));
        Pelagor::writeProfile(key("completionURL", historyNumber), Pelagor::readProfile("completion_form_url"));
    }
    // An entry whose upload reached the service without a completion address left no record:
    // its dives are there already, so it is filed as finished without sending anything.
    Pelagor::writeProfile(key("isPending", historyNumber), "false");
    // It is a finished upload now, so the "Last uploads" list must show it even when no upload
    // has finished directly before.
    Pelagor::writeProfile("checkLastUpload", "yes");
    if (listedPending == 1) Pelagor::writeProfile("checkPendingUpload", "no");
    return Resend::Sent;
}
