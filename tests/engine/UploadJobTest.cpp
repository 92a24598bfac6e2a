/*
 * Drives Pelagor's upload job from start to end against the test service of ServiceTest.
 * startUploadDives starts a worker that reads an emulated computer, or the library driver in
 * LibraryUploadJobTest, and posts the form to the upload path. Tests poll isUploadDivesRuning
 * through waitForEnd and then read the job's outcome: errors, completion address, disconnect flag,
 * status, kept dives and offline records. Job state lives in the single Pelagor instance, so
 * TearDown drops the driver after each test.
 */
#include <unistd.h>
#include <sys/stat.h>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "LibdcTestSupport.h"
#include "ServiceFixture.h"
#include "core/Logger.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "TestPaths.h"

namespace {

const char* const kUploadPath = "/api/computerupload.json";

class UploadJobTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The emulated models need no library; make sure none is picked up from the machine.
        setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
        // Every test needs a session before its job can upload, so signing in is part of SetUp.
        ASSERT_TRUE(job->login_email(kDemoEmail, kDemoPassword));
    }
    void TearDown() override {
        // Drops the driver so the next test starts without this test's device.
        job->deleteDiveComputerInstance();
        ServiceTest::TearDown();
    }

    // Waits for the job to end; false when it is still running after a minute.
    bool waitForEnd() {
        // Polls every 10 ms until the job stops running or 60 seconds pass.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (job->isUploadDivesRuning()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    Pelagor* job = Pelagor::instance();
};

TEST_F(UploadJobTest, EmulatedComputersDownloadAndUpload) {
    struct Case {
        const char* type;
        const char* inDocument;
    } cases[] = {
        {"SUUNTO EMU", "<DATE>2010-07-31</DATE><TIME>14:34:00</TIME><DURATION>66</DURATION>"},
        {"MARES EMU", "<vendor>Mares</vendor>"},
    };
    // n counts the jobs so far, so the nth job should get the nth completion address and the nth
    // recorded upload.
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        job->startUploadDives(c.type, "");
        EXPECT_TRUE(job->isUploadDivesRuning());
        ASSERT_TRUE(waitForEnd()) << c.type;
        EXPECT_EQ(job->getErrors(), "") << c.type;
        EXPECT_EQ(job->completionURL(), completionAddress(n));
        // A false disconnect flag means the service was reached.
        EXPECT_FALSE(job->ischeckDisconnect());
        EXPECT_TRUE(job->isDivesXmlReady());
        // State 2 follows a job that read the computer, unlike state 0 in the tests that send kept
        // dives without reading.
        EXPECT_EQ(job->uploadDivesStatus().state, 2) << c.type;

        auto uploads = recorded(kUploadPath);
        ASSERT_EQ(uploads.size(), static_cast<size_t>(n));
        EXPECT_EQ(uploads.back().values["computer_model"], c.type);
        EXPECT_NE(uploads.back().values["xmlFormSend"].find(c.inDocument), std::string::npos) << c.type;
        EXPECT_EQ(uploads.back().values["user_id"], "1");
        // The whole log of the run travels with the upload, the download's lines included.
        EXPECT_NE(uploads.back().values["logFormSend"].find("Creating"), std::string::npos);
    }
    // Neither upload left an offline record, so the offline counter was never written.
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");
}

TEST_F(UploadJobTest, UnreachableServiceKeepsAnOfflineRecordWithoutError) {
    // With the service unreachable the job ends without an error, sets the disconnect flag and
    // keeps the form as offline record 0.
    pointAtClosedPort();
    job->startUploadDives("SUUNTO EMU", "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_TRUE(job->ischeckDisconnect());
    EXPECT_EQ(job->completionURL(), "");
    EXPECT_TRUE(job->isDivesXmlReady());
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
    EXPECT_EQ(Pelagor::readProfile("computer_model0"), "SUUNTO EMU");
    EXPECT_NE(OfflineRecords::load(0)["xmlFormSend"].find("<DURATION>66</DURATION>"), std::string::npos);
    // The dives live in the spool, not in the settings file.
    EXPECT_EQ(Pelagor::readProfile("xmlFormSend0"), "");
}

// Each case makes the next upload answer 500 once. The error carries the message of a JSON body
// but only the status for an HTML body, and in both cases it starts with a space.
TEST_F(UploadJobTest, RejectedUploadIsTheJobsErrorWithoutOfflineRecord) {
    struct Case {
        std::string body;
        std::string errors;
    } cases[] = {
        {"{\"success\":false,\"message\":\"Upload refused\"}", " The service answered 500: Upload refused"},
        {"<html>Internal Server Error</html>", " The service answered 500"},
    };
    for (const Case& c : cases) {
        replyWith(kUploadPath, 500, c.body, 1);
        job->startUploadDives("MARES EMU", "");
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(job->getErrors(), c.errors);
        EXPECT_EQ(job->completionURL(), "");
        EXPECT_FALSE(job->ischeckDisconnect());
    }
    // Both rejected uploads reached the service, and neither left an offline record.
    EXPECT_EQ(recorded(kUploadPath).size(), 2u);
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");
}

TEST_F(UploadJobTest, DriverFailureIsRecordedOnceAndNothingIsUploaded) {
    // The real SUUNTO model with a missing device path fails inside the driver; the error names
    // the port and the system's reason.
    job->startUploadDives("SUUNTO", "/nonexistent/tty");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), " Cannot open the serial port /nonexistent/tty : No such file or directory");
    EXPECT_FALSE(job->isDivesXmlReady());
    EXPECT_EQ(job->completionURL(), "");
    EXPECT_TRUE(recorded(kUploadPath).empty());

    // The next start shows no trace of the failed job.
    job->startUploadDives("SUUNTO EMU", "");
    // The new start clears the error, the XML flag and the completion address at once, before its
    // job has run.
    EXPECT_TRUE(job->isUploadDivesRuning());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_FALSE(job->isDivesXmlReady());
    EXPECT_EQ(job->completionURL(), "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), "");
}

TEST_F(UploadJobTest, UnknownTypeKeyStartsNoJobAndKeepsTheLastOutcome) {
    job->startUploadDives("MARES EMU", "");
    ASSERT_TRUE(waitForEnd());
    std::string url = job->completionURL();
    ASSERT_FALSE(url.empty());

    try {
        // An unknown type key throws from startUploadDives itself, so no job runs and the previous
        // outcome stays, including progress 100 from the driver that is kept.
        job->startUploadDives("LDC", "/dev/ttyUSB0");
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "ComputerFactory::createComputer : Computer requested unknown : LDC");
    }
    EXPECT_FALSE(job->isUploadDivesRuning());
    EXPECT_EQ(job->uploadDivesProgress(), 100);  // the last job's driver stays until a job starts
    EXPECT_EQ(job->completionURL(), url);
    EXPECT_TRUE(job->isDivesXmlReady());
    EXPECT_EQ(recorded(kUploadPath).size(), 1u);
}

TEST_F(UploadJobTest, SecondStartWaitsForTheRunningJob) {
    job->startUploadDives("SUUNTO EMU", "");
    ASSERT_TRUE(job->isUploadDivesRuning());
    // A sign-in while the job runs is refused without a request.
    size_t before = recorded().size();
    // A sign-in while a job runs returns false, and the request count shows it never reached the
    // service.
    EXPECT_FALSE(job->login_email(kDemoEmail, kDemoPassword));
    EXPECT_EQ(recorded().size(), before);

    // The first job is cancelled and sends nothing; the second one starts once it has ended.
    job->startUploadDives("MARES EMU", "");
    // The second start returns with the new job running, and only the MARES EMU form reaches the
    // service, as upload 1.
    EXPECT_TRUE(job->isUploadDivesRuning());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_FALSE(job->wasUploadCancelled());
    ASSERT_TRUE(waitForEnd());
    auto uploads = recorded(kUploadPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].values["computer_model"], "MARES EMU");
    EXPECT_EQ(job->completionURL(), completionAddress(1));
}

TEST_F(UploadJobTest, IdleFacadeAnswersAtOnce) {
    // No driver (this process may have run other jobs before).
    job->deleteDiveComputerInstance();
    // With no driver, progress is 0, and the cancel and delete calls below must both return within
    // a second.
    EXPECT_EQ(job->uploadDivesProgress(), 0);
    EXPECT_FALSE(job->isUploadDivesRuning());
    auto started = std::chrono::steady_clock::now();
    job->cancelUploadDives();
    job->deleteDiveComputerInstance();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // After a job, dropping the driver leaves the outcome readable.
    job->startUploadDives("MARES EMU", "");
    ASSERT_TRUE(waitForEnd());
    // Dropping the driver resets progress to 0 but keeps the completion address and the XML flag.
    job->deleteDiveComputerInstance();
    EXPECT_EQ(job->uploadDivesProgress(), 0);
    EXPECT_FALSE(job->completionURL().empty());
    EXPECT_TRUE(job->isDivesXmlReady());
    job->cancelUploadDives();
}

TEST_F(UploadJobTest, RealModelWithoutAPortIsRefusedBeforeAnyDownload) {
    // Each real model is refused with both an empty port and "NO PORT NEEDED", and no request is
    // made.
    for (const char* type : {"SUUNTO", "MARES", "LDC Suunto Vyper"}) {
        for (const char* port : {"", "NO PORT NEEDED"}) {
            try {
                job->startUploadDives(type, port);
                ADD_FAILURE() << type << " started with port '" << port << "'";
            } catch (const NRException& e) {
                EXPECT_STREQ(e.what(), "Choose the port of your dive computer's cable") << type;
            }
            EXPECT_FALSE(job->isUploadDivesRuning()) << type;
        }
    }
    EXPECT_TRUE(recorded(kUploadPath).empty());
}

TEST_F(UploadJobTest, RefusedSessionSignsOutAndTheNextStartSendsTheKeptDives) {
    // A single 401 reply signs the user out and keeps the read dives for that type only, without
    // an offline record.
    replyWith(kUploadPath, 401, "{\"success\":false,\"message\":\"Your session has expired, please sign in again\"}", 1);
    job->startUploadDives("SUUNTO EMU", "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(job->wasSessionRefused());
    EXPECT_EQ(job->getErrors(), " Your session has expired, please sign in again");
    EXPECT_EQ(job->getLogedUser(), "");
    EXPECT_FALSE(job->restore_login());
    EXPECT_TRUE(job->hasKeptDives("SUUNTO EMU"));
    EXPECT_FALSE(job->hasKeptDives("MARES EMU"));
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");
    auto refused = recorded(kUploadPath);
    ASSERT_EQ(refused.size(), 1u);

    ASSERT_TRUE(job->login_email(kDemoEmail, kDemoPassword));
    job->startUploadDives("SUUNTO EMU", "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_FALSE(job->wasSessionRefused());
    EXPECT_FALSE(job->completionURL().empty());
    // Sent as read the first time, without a driver: the computer was not read again.
    auto sent = recorded(kUploadPath);
    ASSERT_EQ(sent.size(), 2u);
    // After signing in again, the next start of the same type sends the kept form unchanged and
    // with state 0, then drops the kept dives.
    EXPECT_EQ(sent[1].values["xmlFormSend"], refused[0].values["xmlFormSend"]);
    EXPECT_EQ(job->uploadDivesStatus().state, 0);
    EXPECT_FALSE(job->hasKeptDives("SUUNTO EMU"));
}

TEST_F(UploadJobTest, DivesThatCouldNotBeKeptPendingGoOutWithTheNextStart) {
    // A file where the spool folder should be: the offline record cannot be written.
    const std::string folder = std::string(getenv("HOME")) + "/.NerelioAgent";
    mkdir(folder.c_str(), 0700);
    { std::ofstream(folder + "/spool") << "in the way"; }
    pointAtClosedPort();
    job->startUploadDives("MARES EMU", "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_NE(job->getErrors().find("The upload could not be kept as a pending upload"), std::string::npos)
        << job->getErrors();
    EXPECT_TRUE(job->hasKeptDives("MARES EMU"));
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");

    // Removing the file and pointing back at the service lets the next start send the kept dives.
    unlink((folder + "/spool").c_str());
    setenv("NERELIO_API_BASE", api().c_str(), 1);
    job->startUploadDives("MARES EMU", "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_FALSE(job->completionURL().empty());
    EXPECT_EQ(job->uploadDivesStatus().state, 0);  // sent without reading the computer again
    EXPECT_FALSE(job->hasKeptDives("MARES EMU"));
}

TEST_F(UploadJobTest, SessionAnswersWhileTheUploadIsHeldOpen) {
    // The stall fault holds one upload request open for up to 60 seconds, and the loop waits until
    // the service has recorded it, so the job is in its Sending step.
    fault(kUploadPath, "stall", {{"seconds", "60"}, {"count", "1"}});
    job->startUploadDives("MARES EMU", "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (recorded(kUploadPath).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(job->uploadDivesStep(), Pelagor::UploadStep::Sending);
    // The session queries answer while the worker is waiting on the held request.
    EXPECT_EQ(job->getLogedUser(), "Demo Diver");
    EXPECT_EQ(job->getLogedUserId(), "1");
    EXPECT_FALSE(job->isLoginExpired());
    EXPECT_TRUE(job->restore_login());
    EXPECT_TRUE(job->isUploadDivesRuning());

    // Cancel stops the sending too; the upload is kept as a pending one.
    job->cancelUploadDives();
    // A cancel while sending sets the disconnect flag and keeps offline record 0, and it does not
    // count as a cancelled upload.
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(job->ischeckDisconnect());
    EXPECT_FALSE(job->wasUploadCancelled());
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
}

// The library's driver, through the stand-in library: progress and a cancel that stops it.
class LibraryUploadJobTest : public UploadJobTest {
protected:
    void SetUp() override {
        UploadJobTest::SetUp();
        // The script holds pointers into the member vectors, so they must live as long as lib; it
        // lists one descriptor, three dives and two progress events.
        lib = std::make_unique<StandIn>(TestPaths::standinV9);
        descriptors = {{"Suunto", "Vyper", 0x10002, 1, SERIAL}};
        lib->script().descriptors = descriptors.data();
        lib->script().ndescriptors = 1;
        dives = {plainDive(), plainDive(), plainDive()};
        lib->script().dives = dives.data();
        lib->script().ndives = 3;
        events = {progressEvent(1, 3, 0), progressEvent(3, 3, 3)};
        lib->script().events = events.data();
        lib->script().nevents = 2;
    }
    void TearDown() override {
        // The base TearDown drops the driver before lib is destroyed.
        UploadJobTest::TearDown();
        lib.reset();
    }

    // Holds the download before its second dive until released.
    static void holdSecondDive(unsigned int index, void*) {
        // Only the second dive is held: reached tells the test that the worker is inside, and the
        // worker spins until the test sets released.
        if (index != 1) return;
        reached = true;
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Atomic because the worker thread writes reached and reads released while the test thread
    // does the reverse.
    static std::atomic<bool> reached, released;
    std::unique_ptr<StandIn> lib;
    std::vector<standin_descriptor> descriptors;
    std::vector<standin_dive> dives;
    std::vector<standin_event> events;
};

// They start false once per process and are never reset.
std::atomic<bool> LibraryUploadJobTest::reached{false};
std::atomic<bool> LibraryUploadJobTest::released{false};

TEST_F(LibraryUploadJobTest, ProgressIsTheDriversPercent) {
    job->startUploadDives("LDC Suunto Vyper", "/dev/ttyUSB0");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_EQ(job->uploadDivesProgress(), 100);
    EXPECT_EQ(job->completionURL(), completionAddress(1));
    auto uploads = recorded(kUploadPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].values["computer_model"], "LDC Suunto Vyper");
}

TEST_F(LibraryUploadJobTest, AComputerOfAnotherModelOfTheFamilyIsNamedInTheOutcome) {
    // Two models share the family, and reported_model selects the second, so the outcome names the
    // Perdix AI although Perdix 2 was requested.
    descriptors = {{"Shearwater", "Perdix 2", 0x80000, 7, SERIAL}, {"Shearwater", "Perdix AI", 0x80000, 8, SERIAL}};
    lib->script().descriptors = descriptors.data();
    lib->script().ndescriptors = 2;
    lib->script().serial = 4242;  // the device information carries the model
    lib->script().reported_model = 8;
    job->startUploadDives("LDC Shearwater Perdix 2", "/dev/ttyUSB0");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_EQ(job->modelReadText(), "Your Shearwater Perdix AI was read.");
    EXPECT_EQ(job->uploadContent().computer, "Shearwater Perdix AI");
    EXPECT_EQ(job->uploadContent().dives, 3);
}

TEST_F(LibraryUploadJobTest, CancelEndsTheJobWithTheDriversErrorAndNoUpload) {
    lib->script().before_dive = holdSecondDive;
    job->startUploadDives("LDC Suunto Vyper", "/dev/ttyUSB0");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reached);
    // Held before the second of three dives, the driver reports 33 percent.
    EXPECT_EQ(job->uploadDivesProgress(), 33);

    // The cancel returns while the worker is still held inside the library.
    job->cancelUploadDives();
    EXPECT_TRUE(job->isUploadDivesRuning());
    released = true;
    ASSERT_TRUE(waitForEnd());
    // A cancel during the download ends with wasUploadCancelled, no error, no upload and no
    // offline record, unlike a cancel while sending.
    EXPECT_TRUE(job->wasUploadCancelled());
    EXPECT_EQ(job->getErrors(), "");
    EXPECT_EQ(job->completionURL(), "");
    EXPECT_FALSE(job->ischeckDisconnect());
    EXPECT_TRUE(recorded(kUploadPath).empty());
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");
}

}  // namespace
