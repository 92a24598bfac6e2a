/*
 * Checks OfflineRecords, which keeps an upload that could not be sent as a numbered pending
 * record: small fields go into the settings profile under names ending in the record number, while
 * the dives and log go as files into a private spool folder that a payload stem in the settings
 * names. The tests load records back, including the formats earlier versions left inline, drop the
 * dives once sent, and make failed keeps leave settings and spool as they were. They also refuse
 * payload files that are not the program's own, run several processes keeping at once and kill
 * processes mid-keep, and check start-up recovery of unlisted records and orphan files.
 * UploadHistory lists each record as a pending entry; maximumNumberOffline holds the highest
 * record number and maximumNumber the highest entry.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <random>
#include <sstream>
#include <thread>

#include "OwnStores.h"
#include "core/NRException.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "engine/SettingsProfile.h"
#include "engine/UploadHistory.h"

namespace fs = std::filesystem;

namespace {

// Each test process has a private HOME and no Secret Service (the secure profile is in memory).
std::string textOf(const std::string& file) {
    // Binary mode, so sizes and searched text match the bytes on disk.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> spooled(const std::string& folder = OfflineRecords::spoolFolder()) {
    std::vector<std::string> names;
    // The error_code form makes a missing or unreadable folder an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// Every value carries the tag, so records kept together can be told apart and compared whole after
// load.
OfflineRecords::Form uploadForm(const std::string& tag) {
    // A log with what the settings syntax escapes: quotes, backslashes, new lines.
    std::string log;
    while (log.size() < 300 * 1024) log += "2014-10-29 INFO \"" + tag + "\" C:\\dives\\ line\n";
    return {{"user_id", "42"},
            {"auth_token", "token-" + tag},
            {"apikey", "key"},
            {"xmlFormSend", "<?xml version=\"1.0\"?><PROFILE>" + tag + "</PROFILE>"},
            {"logFormSend", log},
            {"verFormSend", "NerelioAgent v1.0.1"},
            {"computer_model", "SuuntoVyper"},
            {"idempotency_key", "idem-" + tag}};
}

TEST(OfflineRecordsTest, KeptRecordLoadsBackWithItsDivesOutsideTheSettings) {
    const auto first = uploadForm("a"), second = uploadForm("b");
    // Record numbers start at 0 in a fresh profile and rise by one per keep, so
    // maximumNumberOffline reads 1 after two keeps.
    EXPECT_EQ(OfflineRecords::keep(first), 0);
    EXPECT_EQ(OfflineRecords::keep(second), 1);
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "1");
    EXPECT_EQ(OfflineRecords::load(0), first);
    EXPECT_EQ(OfflineRecords::load(1), second);
    // Small fields stay in the settings, their names suffixed with the record number.
    EXPECT_EQ(Pelagor::readProfile("user_id1"), "42");
    EXPECT_EQ(Pelagor::readProfile("idempotency_key1"), "idem-b");

    // Neither the dives, the log nor the token are in the settings file.
    const std::string settings = textOf(Pelagor::configFile());
    // The settings stay under 4 KiB although each of the two forms carries over 300 KiB of log.
    EXPECT_LT(settings.size(), 4096u);
    for (const char* text : {"<PROFILE>", "INFO", "token-a"}) EXPECT_EQ(settings.find(text), std::string::npos) << text;

    struct stat st;
    // lstat, so a link in place of the folder cannot pass as one; the folder must be the user's
    // alone (0700), and each of the 4 files, two per record, a regular file only the user can read
    // and write (0600).
    ASSERT_EQ(lstat(OfflineRecords::spoolFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(spooled().size(), 4u);
    for (const auto& name : spooled()) {
        ASSERT_EQ(lstat((OfflineRecords::spoolFolder() + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// Records of earlier versions keep the dives inline, and the oldest the token in the settings.
TEST(OfflineRecordsTest, LoadsRecordsOfEarlierVersions) {
    // Record 3 as an older version wrote it, every field in the settings including the dives and
    // the token.
    Pelagor::storeProfile({{"maximumNumberOffline", "3"},
                           {"user_id3", "7"},
                           {"apikey3", "key"},
                           {"xmlFormSend3", "<dive/>"},
                           {"logFormSend3", "the log"},
                           {"verFormSend3", "NerelioAgent v0.9"},
                           {"computer_model3", "MaresM2"},
                           {"auth_token3", "settings-token"}});
    OfflineRecords::Form expected{{"user_id", "7"},          {"apikey", "key"},
                                  {"xmlFormSend", "<dive/>"}, {"logFormSend", "the log"},
                                  {"verFormSend", "NerelioAgent v0.9"}, {"computer_model", "MaresM2"},
                                  {"auth_token", "settings-token"}};
    EXPECT_EQ(OfflineRecords::load(3), expected);
    // A token in the secure profile wins over the one in the settings.
    Pelagor::writeSecureProfile("auth_token3", "secure-token");
    expected["auth_token"] = "secure-token";
    EXPECT_EQ(OfflineRecords::load(3), expected);
}

// Once sent, a record keeps its small fields for the history and drops its dives, wherever they were.
TEST(OfflineRecordsTest, SentRecordDropsItsDivesOnly) {
    // One record spooled by keep, the next written inline as older versions did, so sent is
    // checked on both layouts.
    int spooledRecord = OfflineRecords::keep(uploadForm("a"));
    int next = spooledRecord + 1;
    const std::string inline_ = std::to_string(next);
    Pelagor::storeProfile({{"maximumNumberOffline", inline_},
                           {"user_id" + inline_, "7"},
                           {"xmlFormSend" + inline_, "<dive/>"},
                           {"logFormSend" + inline_, "log"}});
    for (int n : {spooledRecord, next}) {
        // sent clears the dives and log but keeps user_id, so the history can still show the
        // record.
        OfflineRecords::sent(n);
        auto form = OfflineRecords::load(n);
        EXPECT_EQ(form["xmlFormSend"], "") << n;
        EXPECT_EQ(form["logFormSend"], "") << n;
        EXPECT_NE(form["user_id"], "") << n;
    }
    // The spool is empty, and neither dives, log nor a payload name remain in the settings.
    EXPECT_TRUE(spooled().empty());
    const std::string settings = textOf(Pelagor::configFile());
    for (const char* key : {"xmlFormSend", "logFormSend", "payload"})
        EXPECT_EQ(settings.find(key), std::string::npos) << key;
    EXPECT_NO_THROW(OfflineRecords::sent(next));  // twice is harmless
}

// A failure says why and leaves no record: the counter, the settings and the spool folder are as
// before.
TEST(OfflineRecordsTest, FailedKeepLeavesNoRecord) {
    struct Case {
        const char* name;
        std::function<void(const std::string& spool, const std::string& settingsLock)> breakIt;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"spool folder is a link", [](const std::string& spool, const std::string&) {
             // A link to /tmp where the spool folder should be.
             fs::create_directory_symlink("/tmp", spool);
         }, "is not a folder"},
        {"spool folder is a file", [](const std::string& spool, const std::string&) { std::ofstream(spool) << "x"; },
         "is not a folder"},
        {"settings cannot be written",
         [](const std::string&, const std::string& settingsLock) {
             // A folder in place of the lock file makes opening it fail with the system's error
             // text.
             fs::remove(settingsLock);
             fs::create_directory(settingsLock);
         },
         "Is a directory"},
        {"a field too large for the settings", [](const std::string&, const std::string&) {}, "too large"},
    };
    // Handing the folder to another user needs chown, which only root may do, so this case is
    // added only then.
    if (geteuid() == 0) {
        cases.push_back({"spool folder of another user", [](const std::string& spool, const std::string&) {
                             fs::create_directory(spool);
                             ASSERT_EQ(chown(spool.c_str(), 65534, 65534), 0);
                         },
                         "belongs to another user"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnStores own;
        // Starting at 4 shows the counter is left alone by a failed keep and that the next good
        // keep takes 5.
        own.settings.store({{"maximumNumberOffline", "4"}});
        // Everything lives under this test's own folder, so the breakage never reaches the
        // process's profile.
        const std::string app = own.folder + own.stores.agentFolder, spool = OfflineRecords::spoolFolder(own);
        fs::create_directory(app);
        c.breakIt(spool, own.settings.lockPath());
        const std::string settings = textOf(own.settings.path());
        auto form = uploadForm("x");
        // Only for this case, a 100 KiB idempotency key, a field kept in the settings, makes the
        // keep fail.
        if (std::string(c.reason) == "too large") form["idempotency_key"] = std::string(100 * 1024, 'k');
        try {
            OfflineRecords::keep(form, {}, own);
            ADD_FAILURE() << "no exception";
        } catch (const NRException& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("The upload could not be kept as a pending upload: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        // Byte for byte, the settings file is what it was before the failed keep.
        EXPECT_EQ(textOf(own.settings.path()), settings);
        EXPECT_EQ(own.settings.read("maximumNumberOffline"), "4");
        std::error_code ec;
        // symlink_status, so the /tmp link is not followed and /tmp itself is never listed.
        if (fs::is_directory(fs::symlink_status(spool, ec))) {
            EXPECT_TRUE(spooled(spool).empty());
        }
        // Mended, the next record takes the number the failed one did not.
        fs::remove_all(app);
        // The lock path may now be a folder, so remove_all rather than remove.
        fs::remove_all(own.settings.lockPath());
        EXPECT_EQ(OfflineRecords::keep(uploadForm("x"), {}, own), 5);
    }
    // The user's own profile was never touched.
    EXPECT_TRUE(Pelagor::profile().names().empty());
}

// A record whose payload is missing or names a file outside the spool folder is refused on load.
TEST(OfflineRecordsTest, UnreadablePayloadIsReported) {
    // One spooled record; its payload stem names the record's files in the spool folder, such as
    // stem + ".log".
    int n = OfflineRecords::keep(uploadForm("a"));
    const std::string suffix = std::to_string(n);
    const std::string stem = Pelagor::readProfile("payload" + suffix);
    ASSERT_FALSE(stem.empty());
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* reason;
    } cases[] = {
        {"name leading out of the folder", [&] { Pelagor::storeProfile({{"payload" + suffix, "../../etc/passwd"}}); },
         "is not one this program writes"},
        {"log file gone",
         [&] {
             Pelagor::storeProfile({{"payload" + suffix, stem}});
             fs::remove(OfflineRecords::spoolFolder() + "/" + stem + ".log");
         },
         "No such file"},
        {"log replaced by a link",
         [&] { fs::create_symlink("/etc/hostname", OfflineRecords::spoolFolder() + "/" + stem + ".log"); },
         "Too many levels of symbolic links"},
        // Opening a FIFO would wait for a writer for ever.
        {"log replaced by a FIFO",
         [&] {
             fs::remove(OfflineRecords::spoolFolder() + "/" + stem + ".log");
             ASSERT_EQ(mkfifo((OfflineRecords::spoolFolder() + "/" + stem + ".log").c_str(), 0600), 0);
         },
         "is not a file of this user"},
        // A hard link would send the other file's content.
        {"log is a hard link to another file",
         [&] {
             fs::remove(OfflineRecords::spoolFolder() + "/" + stem + ".log");
             // The file lies outside the spool folder, and the second link gives the log a link
             // count above one.
             std::ofstream(Pelagor::homeFolder() + "secret.txt") << "not a log";
             fs::create_hard_link(Pelagor::homeFolder() + "secret.txt",
                                  OfflineRecords::spoolFolder() + "/" + stem + ".log");
         },
         "is linked to another file"},
    };
    // The cases run in order on one record, each from the state the last one left: the second
    // restores the stem, the third links a log that is already gone, and the last two first remove
    // what was put there.
    for (const auto& c : cases) {
        c.breakIt();
        try {
            OfflineRecords::load(n);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const NRException& e) {
            // Every refusal names the pending upload's number and then its own reason.
            EXPECT_NE(std::string(e.what()).find("The dives of pending upload " + suffix + " cannot be read"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Processes that keep uploads at the same time: every upload is a record of its own, listed once
// as a pending upload that links it.
TEST(OfflineRecordsTest, ConcurrentProcessesKeepEveryRecordOnce) {
    // 4 processes keep 12 uploads each, 48 in all, against one profile and one spool folder.
    const int kChildren = 4, kEach = 12;
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // In the child each failed keep is counted and handed out as the exit status, so the
        // parent sees 0 only when all 12 succeeded; _exit skips the exit handlers the copied
        // process inherited.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                try {
                    auto form = uploadForm(std::to_string(child) + "_" + std::to_string(i));
                    form["logFormSend"] = "log " + std::to_string(child) + "_" + std::to_string(i);
                    OfflineRecords::keep(form);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
            _exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const int total = kChildren * kEach;
    // With 48 uploads, records and entries are numbered 0 to 47, so both counters read 47.
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), std::to_string(total - 1));
    EXPECT_EQ(Pelagor::readProfile("maximumNumber"), std::to_string(total - 1));
    std::set<int> records;
    std::set<std::string> seen;
    for (int entry = 0; entry < total; ++entry) {
        EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "true");
        int record = UploadHistory::offlineRecordOf(entry);
        ASSERT_GE(record, 0) << entry;
        EXPECT_TRUE(records.insert(record).second) << "record " << record << " listed twice";
        auto form = OfflineRecords::load(record);
        // Each record's log must match its own key: "idem-2_5" minus its five-character prefix is
        // "2_5", so its log must read "log 2_5".
        EXPECT_EQ(form["logFormSend"], "log " + form["idempotency_key"].substr(5));
        EXPECT_TRUE(seen.insert(form["idempotency_key"]).second) << form["idempotency_key"];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(total));
    // Two spooled files per record, 96 in all, and none left over from the concurrent writes.
    EXPECT_EQ(spooled().size(), static_cast<size_t>(2 * total));
}

// A process killed at any moment while it keeps uploads never leaves a record that is not listed,
// nor what was kept with it (the newest dive sent) without the record.
TEST(OfflineRecordsTest, KilledWhileKeepingLeavesEveryRecordListed) {
    // A fixed seed makes the 30 kill times, 3 to 23 ms after the fork, the same in every run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 30; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child keeps uploads without end, so the parent's SIGKILL is what stops it, at a
            // random point within a keep.
            for (int i = 0;; ++i) {
                auto form = uploadForm("k" + std::to_string(i));
                form["logFormSend"] = "log";
                // The callback writes the marker inside the keep's own settings change; the check
                // below requires any stored marker to name a listed record.
                OfflineRecords::keep(form, [](SettingsProfile::Change& c, int n) {
                    c.write("marker", std::to_string(n));
                });
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + delayUs(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        const std::string max = Pelagor::readProfile("maximumNumberOffline");
        std::set<int> listed;
        const std::string entries = Pelagor::readProfile("maximumNumber");
        // Collects the record each entry links, from the highest entry down to 0; an empty counter
        // means none.
        for (int e = entries.empty() ? -1 : std::stoi(entries); e >= 0; --e)
            listed.insert(UploadHistory::offlineRecordOf(e));
        // Every record number up to maximumNumberOffline must be linked by some entry.
        for (int m = max.empty() ? -1 : std::stoi(max); m >= 0; --m)
            EXPECT_TRUE(listed.count(m)) << "round " << round << ": record " << m << " is not listed";
        const std::string marker = Pelagor::readProfile("marker");
        if (!marker.empty()) {
            EXPECT_TRUE(listed.count(std::stoi(marker))) << "round " << round;
        }
    }
    // A throwing callback must undo its whole change: keep fails and the marker never reads
    // "moved".
    EXPECT_THROW(OfflineRecords::keep(uploadForm("z"), [](SettingsProfile::Change& c, int) {
                     c.write("marker", "moved");
                     throw NRException("the marker cannot be stored");
                 }),
                 NRException);
    EXPECT_NE(Pelagor::readProfile("marker"), "moved");
}

// At start, a record an earlier run kept without listing it is listed again, once; spooled files
// that no record names go once they are old, never while a keep may be writing them.
TEST(OfflineRecordsTest, RecoveryListsUnlistedRecordsAndRemovesOldOrphans) {
    const int listedRecord = OfflineRecords::keep(uploadForm("a"));
    const int lostRecord = OfflineRecords::keep(uploadForm("b"));
    // As an earlier version killed before listing it left it: the record without its entry.
    const std::string entry = Pelagor::readProfile("maximumNumber");
    // Removing the newest entry's fields and lowering the entry counter leaves the second record
    // kept but unlisted.
    Pelagor::profile().update([&](SettingsProfile::Change& c) {
        for (const char* k : {"completionURL", "currentDateTime", "isPending", "offlineRecord"}) c.remove(k + entry);
        c.write("maximumNumber", std::to_string(std::stoi(entry) - 1));
    });
    ASSERT_EQ(UploadHistory::pending().size(), 1u);

    const std::string spool = OfflineRecords::spoolFolder() + "/";
    for (const char* name : {"1700000000-1-old.xml", "1700000000-1-old.log.tmp", "1700000000-2-new.xml"})
        std::ofstream(spool + name) << "left by a crash";
    // Two of the three orphans get an old modification time; the third keeps its current one.
    const timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const char* name : {"1700000000-1-old.xml", "1700000000-1-old.log.tmp"})
        ASSERT_EQ(utimensat(AT_FDCWD, (spool + name).c_str(), old, 0), 0);

    // Run twice to show the lost record is listed once only and no second entry is added.
    Pelagor::recoverPendingUploads();
    Pelagor::recoverPendingUploads();
    const auto pending = UploadHistory::pending();
    ASSERT_EQ(pending.size(), 2u);
    // The recovered record is listed first, ahead of the one that was listed all along.
    EXPECT_EQ(UploadHistory::offlineRecordOf(pending[0].number), lostRecord);
    EXPECT_EQ(UploadHistory::offlineRecordOf(pending[1].number), listedRecord);
    EXPECT_EQ(OfflineRecords::load(lostRecord), uploadForm("b"));

    std::set<std::string> left;
    for (const auto& name : spooled()) left.insert(name);
    // Old orphans go whatever their ending, a .tmp file included, while the one with a current
    // time stays.
    EXPECT_FALSE(left.count("1700000000-1-old.xml"));
    EXPECT_FALSE(left.count("1700000000-1-old.log.tmp"));
    EXPECT_TRUE(left.count("1700000000-2-new.xml"));
    EXPECT_EQ(left.size(), 5u);  // the two records' files and the new one
}

}  // namespace
