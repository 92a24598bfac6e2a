/*
 * Drives whole upload jobs against a recorded test service and checks that each computer's newest
 * dive is remembered per type and serial once it reaches the service, so the next upload sends
 * only newer dives. Each test starts logged in, starts an upload, polls until the job stops, then
 * compares the uploads the service recorded at kUploadPath with what KnownDives holds. Rejected,
 * refused or cancelled uploads must leave nothing remembered, while a pending upload remembers at
 * once and its later resend delivers the dives a single time. The derived fixture scripts the
 * library itself, so the serial it reports and the fingerprint it is handed can be controlled.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "LibdcTestSupport.h"
#include "ServiceFixture.h"
#include "core/Logger.h"
#include "engine/KnownDives.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "TestPaths.h"

namespace {

// Requests the service records at this path are the dive uploads, so their count tells how many
// uploads arrived.
const char* const kUploadPath = "/api/computerupload.json";

size_t divesIn(const std::string& xml) {
    size_t n = 0;
    // Each search starts one character after the last match; for "<DIVE></DIVE><DIVE>" it counts
    // 2, since the closing tag has a slash and does not match.
    for (size_t p = xml.find("<DIVE>"); p != std::string::npos; p = xml.find("<DIVE>", p + 1)) ++n;
    return n;
}

// The emulated computers, their serial numbers, all their dives and their newest one.
struct Emulated {
    const char* type;
    const char* serial;
    // The number of dives a full upload of this computer sends.
    size_t dives;
    // The time KnownDives must hold after any upload that reached the service.
    const char* newest;
    // The exact noNewDives() text of an upload that finds nothing newer; it ends with `newest`.
    const char* message;
};
const Emulated kEmulated[] = {
    {"SUUNTO EMU", "1234405", 5, "2010-07-31 14:34",
     "No new dives on your Suunto Emulator since 2010-07-31 14:34."},
    {"MARES EMU", "8013", 41, "2010-06-29 14:14",
     "No new dives on your Mares M2 Emulator since 2010-06-29 14:14."},
};

// Upload jobs that read only the dives the service does not have yet.
class IncrementalUploadTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
        // What is remembered does not hang on the computers' pace between commands.
        setenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS", "0", 1);
        setenv("NERELIO_MARES_WRITE_PAUSE_MS", "0", 1);
        // Keeps the service's real base address so a test that points the job at a closed port can
        // point it back before resending.
        live = api();
        // Every test starts logged in with the demo account, so an upload is accepted unless a
        // case scripts another reply.
        ASSERT_TRUE(job->login_email(kDemoEmail, kDemoPassword));
    }
    void TearDown() override {
        job->deleteDiveComputerInstance();
        unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS");
        unsetenv("NERELIO_MARES_WRITE_PAUSE_MS");
        ServiceTest::TearDown();
    }
    // Returns false when the job still runs after 90 seconds, so a hung job fails the calling
    // ASSERT instead of blocking; it polls every 10 ms. `all` asks for every dive rather than only
    // those newer than the remembered one.
    bool upload(const std::string& type, bool all = false, const std::string& port = "") {
        job->startUploadDives(type, port, all);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (job->isUploadDivesRuning()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The dives of the last upload the service stored (each one it received here); 0 when
    // none came since `before` uploads.
    size_t lastSent(size_t before) {
        // Uploads are numbered from 1 in the order they were stored, so the newest is number
        // `uploads`; with 2 stored and `before` 1, the XML of upload 2 is counted.
        const size_t uploads = recorded(kUploadPath).size();
        return uploads > before ? divesIn(storedUpload(static_cast<int>(uploads))["xmlFormSend"]) : 0;
    }

    // Every test drives this one shared instance, which is why TearDown removes its computer
    // instance.
    Pelagor* job = Pelagor::instance();
    std::string live;
};

TEST_F(IncrementalUploadTest, FirstUploadSendsAllThenNothingNewUntilAllIsAsked) {
    for (const Emulated& e : kEmulated) {
        SCOPED_TRACE(e.type);
        size_t before = recorded(kUploadPath).size();
        ASSERT_TRUE(upload(e.type));
        EXPECT_EQ(job->getErrors(), "");
        // Nothing is remembered for this serial yet, so all its dives go: 5 for the first emulated
        // computer and 41 for the second.
        EXPECT_EQ(lastSent(before), e.dives);
        EXPECT_EQ(KnownDives::find(e.type, e.serial).when, e.newest);
        EXPECT_EQ(job->noNewDives(), "");

        before = recorded(kUploadPath).size();
        ASSERT_TRUE(upload(e.type));
        // An upload with nothing newer must not reach the service at all: the recorded count stays
        // at `before`, and no completion page, disconnect prompt or XML is produced.
        EXPECT_EQ(recorded(kUploadPath).size(), before);
        EXPECT_EQ(job->noNewDives(), e.message);
        EXPECT_EQ(job->getErrors(), "");
        EXPECT_EQ(job->completionURL(), "");
        EXPECT_FALSE(job->ischeckDisconnect());
        EXPECT_FALSE(job->isDivesXmlReady());

        // Asking for all ignores the remembered dive; lastSent(before) still works because exactly
        // one upload follows the unchanged count.
        ASSERT_TRUE(upload(e.type, true));
        EXPECT_EQ(lastSent(before), e.dives);
        EXPECT_EQ(job->noNewDives(), "");
    }
}

TEST_F(IncrementalUploadTest, NothingIsRememberedWhenTheDivesDidNotGetThrough) {
    struct Case {
        const char* name;
        int status;  // the service's answer; 0: the download is cancelled
        const char* body;
    };
    const Case cases[] = {
        {"rejected upload", 500, "{\"success\":false,\"message\":\"No\"}"},
        {"refused session", 401, "{\"success\":false,\"message\":\"Please sign in to upload dives\"}"},
        {"cancelled download", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 0 marks the cancelled case, which never reaches the service and so needs no
        // scripted reply.
        const bool cancel = c.status == 0;
        if (!cancel) replyWith(kUploadPath, c.status, c.body, 1);
        if (cancel) {
            job->startUploadDives("SUUNTO EMU", "");
            job->cancelUploadDives();
            job->waitUploadDives();
            EXPECT_TRUE(job->wasUploadCancelled());
        } else {
            ASSERT_TRUE(upload("SUUNTO EMU"));
            EXPECT_NE(job->getErrors(), "");
        }
        // In every case the serial has no entry, so the next upload would read all dives again.
        EXPECT_EQ(KnownDives::find("SUUNTO EMU", "1234405").fingerprint, "");
        // Only the 401 reply refuses the session, which needs a new login before the retry; forget
        // then clears the entry so the next case again starts with nothing remembered.
        if (job->wasSessionRefused()) {
            // Once the kept dives reach the service, their newest is remembered.
            ASSERT_TRUE(job->login_email(kDemoEmail, kDemoPassword));
            ASSERT_TRUE(upload("SUUNTO EMU"));
            EXPECT_EQ(job->getErrors(), "");
            EXPECT_EQ(KnownDives::find("SUUNTO EMU", "1234405").when, "2010-07-31 14:34");
            KnownDives::forget("SUUNTO EMU");
        }
    }
}

TEST_F(IncrementalUploadTest, PendingUploadRemembersAndItsResendSendsTheDivesOnce) {
    // With the service unreachable the job keeps the upload as a pending one and asks about the
    // disconnect, and the newest dive is already remembered at this point.
    pointAtClosedPort();
    ASSERT_TRUE(upload("MARES EMU"));
    ASSERT_TRUE(job->ischeckDisconnect());
    EXPECT_EQ(KnownDives::find("MARES EMU", "8013").when, "2010-06-29 14:14");
    // Listed as it was kept, with nobody pressing anything.
    const auto pending = UploadHistory::pending();
    ASSERT_EQ(pending.size(), 1u);
    // The pending entry links the very offline record the job reports it kept.
    EXPECT_EQ(UploadHistory::offlineRecordOf(pending[0].number), job->offlineRecord());
    const int entry = pending[0].number;

    setenv("NERELIO_API_BASE", live.c_str(), 1);
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Sent);
    // After the resend nothing is newer on the computer, so this upload sends nothing: the service
    // holds exactly one upload, with all 41 dives.
    ASSERT_TRUE(upload("MARES EMU"));
    EXPECT_FALSE(job->noNewDives().empty());
    ASSERT_EQ(recorded(kUploadPath).size(), 1u);
    EXPECT_EQ(divesIn(storedUpload(1)["xmlFormSend"]), 41u);
}

TEST_F(IncrementalUploadTest, FingerprintNotOnTheComputerDownloadsAll) {
    // A memory reset, or another computer that happens to have the same serial number.
    KnownDives::store("SUUNTO EMU", "1234405", {std::string("\x0B\x01\x01\x08\x00", 5), "2011-01-01 08:00"});
    // The stored fingerprint matches no dive on the emulated computer and its date is later than
    // theirs; the job must send all 5 and overwrite the entry with the real newest date.
    ASSERT_TRUE(upload("SUUNTO EMU"));
    EXPECT_EQ(lastSent(0), 5u);
    bool logged = false;
    // Scans the shared log for an INFO line giving the reason for the full download.
    for (const std::string& line : Logger::logs)
        logged |= line.find("INFO") != std::string::npos &&
                  line.find("is not on it (a memory reset or another computer): all its dives were downloaded") !=
                      std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(KnownDives::find("SUUNTO EMU", "1234405").when, "2010-07-31 14:34");
}

// The library's models: the serial number from its device information, the fingerprint given to
// it before the dives come.
class LibraryIncrementalTest : public IncrementalUploadTest {
protected:
    void SetUp() override {
        IncrementalUploadTest::SetUp();
        lib = std::make_unique<StandIn>(TestPaths::standinV9);
        // One descriptor only, so the type key "LDC Suunto Vyper" can resolve to nothing else.
        descriptors = {{"Suunto", "Vyper", 0x10002, 1, SERIAL}};
        lib->script().descriptors = descriptors.data();
        lib->script().ndescriptors = 1;
        // Three dives whose 5-byte fingerprints differ in the first byte only (0xA0, 0xA1, 0xA2);
        // the day falls from 20 to 18, so the first in the list is the newest.
        for (int i = 0; i < 3; ++i) {
            fingerprints[i][0] = static_cast<unsigned char>(0xA0 + i);
            standin_dive d = plainDive();
            d.fingerprint = fingerprints[i];
            d.fsize = 5;
            d.day = 20 - i;
            dives.push_back(d);
        }
        // The script holds raw pointers into these members, so they must outlive every upload and
        // be set again after any change that can reallocate them.
        lib->script().dives = dives.data();
        lib->script().ndives = 3;
        lib->script().fingerprint_size = 5;
        lib->script().serial = 4711;
    }
    void TearDown() override {
        IncrementalUploadTest::TearDown();
        lib.reset();
    }

    std::unique_ptr<StandIn> lib;
    std::vector<standin_descriptor> descriptors;
    std::vector<standin_dive> dives;
    unsigned char fingerprints[3][5] = {};
};

TEST_F(LibraryIncrementalTest, SerialNumbersKeepTheirOwnNewestDive) {
    const std::string type = "LDC Suunto Vyper";
    ASSERT_TRUE(upload(type, false, "/dev/ttyUSB0"));
    EXPECT_EQ(lastSent(0), 3u);
    // A fingerprint size of 0 in what the library recorded means it was handed no fingerprint and
    // so delivered every dive.
    EXPECT_EQ(lib->record().fingerprint_size, 0u);
    // The remembered fingerprint is the first dive's: 0xA0 followed by four zero bytes.
    EXPECT_EQ(KnownDives::find(type, "4711").fingerprint, std::string("\xA0\0\0\0\0", 5));

    // Unchanged: the library is given the fingerprint and delivers nothing.
    ASSERT_TRUE(upload(type, false, "/dev/ttyUSB0"));
    EXPECT_EQ(recorded(kUploadPath).size(), 1u);
    EXPECT_EQ(lib->record().fingerprint_size, 5u);
    EXPECT_EQ(lib->record().fingerprint[0], 0xA0);
    // rfind at position 0 checks only the start of the message, since the date that follows comes
    // from the scripted dives.
    EXPECT_EQ(job->noNewDives().rfind("No new dives on your Suunto Vyper since ", 0), 0u);

    // A second computer of the same model: its own first upload sends everything.
    lib->script().serial = 815;
    ASSERT_TRUE(upload(type, false, "/dev/ttyUSB0"));
    EXPECT_EQ(lastSent(1), 3u);
    EXPECT_EQ(lib->record().fingerprint_size, 0u);

    // A new dive on the first: only it is sent.
    unsigned char newer[5] = {0xA9, 0, 0, 0, 0};
    standin_dive d = plainDive();
    d.fingerprint = newer;
    d.fsize = 5;
    // Inserted at the front so it is the newest; the vector may have reallocated, so the pointer
    // and count in the script are set again along with serial 4711.
    dives.insert(dives.begin(), d);
    lib->script().dives = dives.data();
    lib->script().ndives = 4;
    lib->script().serial = 4711;
    ASSERT_TRUE(upload(type, false, "/dev/ttyUSB0"));
    EXPECT_EQ(lastSent(2), 1u);
    // Each serial keeps its own entry: 4711 moves to the new dive while 815 keeps the first one it
    // saw.
    EXPECT_EQ(KnownDives::find(type, "4711").fingerprint[0], '\xA9');
    EXPECT_EQ(KnownDives::find(type, "815").fingerprint[0], '\xA0');
}

}  // namespace
