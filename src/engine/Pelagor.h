#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>
#include <boost/thread/thread.hpp>

#include "computers/ComputerStatus.h"

#include "computers/Computer.h"
#include "engine/UploadHistory.h"

class Computer;
class ClientStore;
class SettingsProfile;

// The engine facade: the one object through which the windows reach everything that is not a
// window. It owns the settings and secure profiles and the background upload job, and forwards
// the account, upload and support operations to the service client.
class Pelagor {
public:
    Pelagor(const Pelagor&) = delete;
    Pelagor& operator=(const Pelagor&) = delete;

    static Pelagor* instance();

    static std::string AppName();
    static std::string homeFolder();
    static std::string exeFolder();
    static std::string configFile();

    // The settings profile. writeProfile is best effort: false when the value did not reach the
    // file (the reason is logged; the value is still read back for this run). storeProfile stores
    // all the values or none and throws NRException with the reason.
    static std::string readProfile(const std::string& key);
    static bool writeProfile(const std::string& key, const std::string& value);
    static void storeProfile(const std::map<std::string, std::string>& values);
    // For locked read-modify-write changes (counters, records).
    static SettingsProfile& profile();

    // The secure profile, same two kinds of write.
    static std::string readSecureProfile(const std::string& key);
    static bool writeSecureProfile(const std::string& key, const std::string& value);
    static void storeSecureProfile(const std::string& key, const std::string& value);

    // The run's log as it leaves the machine (with an upload or to the support desk): the home
    // folder is written "~", so local paths do not carry the user's name.
    static std::string logToSend();

    // The folder part of a path, with its trailing "/".
    static std::string folderOf(const std::string& path);

    // Asks the diver for the PIN a Bluetooth computer shows; returns "" when they decline. Runs
    // on the download's thread and may wait there for the answer.
    using PinPrompt = std::function<std::string(const std::string& device)>;
    // What a driver needs to ask for a PIN and to keep a device's access code in the secure
    // profile. Without a prompt no PIN can be given.
    static Computer::DeviceSecrets deviceSecrets(PinPrompt askPin);
    // The prompt the upload job hands its drivers; set by the windows.
    void setPinPrompt(PinPrompt askPin);
    // True once the running upload was asked to stop; a prompt waiting for the diver gives up then.
    bool uploadCancelRequested() const { return m_cancel.load(); }

    // The upload job. Start, cancel and the queries run on the main thread; the driver's
    // creation (which opens the port), the download and the upload run on one worker thread.
    enum class UploadStep { Idle, Reading, Sending };

    // Starts the job for the type key, after cancelling and waiting for a running one. Throws,
    // starting nothing, for an unknown type key or a real model without a port. A document kept
    // from a job whose session was refused is sent again without reading the computer.
    // Only the dives logged after the newest one already sent from this computer are read,
    // unless allDives.
    // sendFrom, when given, is asked with the serial number read whether that computer's dives
    // may go out (an automatic upload only sends from a computer the diver chose); when it says
    // no, nothing is sent and notChosen() says so.
    using ComputerFilter = std::function<bool(const std::string& serial)>;
    void startUploadDives(const std::string& model, const std::string& port, bool allDives = false,
                          ComputerFilter sendFrom = {});
    bool isUploadDivesRuning();
    // The port the running job reads from; empty when none runs or the model needs none.
    std::string uploadPort();
    // Asks the driver (or the upload) to stop and returns at once; the worker ends within about
    // one packet time-out. A job cancelled while reading uploads nothing.
    void cancelUploadDives();
    // Waits until the worker has ended.
    void waitUploadDives();
    // The driver's percent; 0 when there is no driver.
    int uploadDivesProgress();
    // The driver's progress record (dives read, dives total, state, percent).
    ComputerStatus uploadDivesStatus();
    // What the running job is doing.
    UploadStep uploadDivesStep();
    // Percent of the upload's bytes sent so far.
    int uploadSendProgress();
    // The dive document of the current job has been downloaded completely.
    bool isDivesXmlReady();
    // "No new dives on your <model> since <date and time>." when the last job found none to
    // send (and sent nothing); empty otherwise.
    std::string noNewDives();
    // The computer the last job read: its type key, serial number (empty until read) and port.
    struct JobComputer {
        std::string type, serial, port;
    };
    JobComputer uploadComputer();
    // "Automatic upload is off for your <model> <serial>." when the last job's filter refused
    // the computer it read (and sent nothing); empty otherwise.
    std::string notChosen();
    // "Your Shearwater Perdix AI was read." when the last job's computer said it is another
    // model of the chosen one's family; empty otherwise.
    std::string modelReadText();
    // "3 new dives" before the first of them is read and "Dive 2 of 3" while reading, when the
    // driver knows how many dives are new; empty otherwise.
    static std::string divesProgressText(const ComputerStatus& status);
    // The name a diver knows the type key's computer by ("Mares M2", "Suunto Vyper").
    static std::string modelName(const std::string& model);
    // The errors of the last job or the last refused command, each after one blank.
    std::string getErrors();
    // The computer and the number of dives the last job read (or sent from what it kept).
    UploadHistory::Content uploadContent();
    // The completion address of the last job; empty after a failure or an offline upload.
    std::string completionURL();
    // The last dive upload found the service unreachable and kept an offline record.
    bool ischeckDisconnect();
    // The offline record the last job kept (see ischeckDisconnect); -1 when none.
    int offlineRecord();
    // The last job was cancelled while reading the computer: nothing was uploaded or kept.
    bool wasUploadCancelled();
    // The service refused the last job's session: the session is forgotten and the document
    // kept for the next start with the same type key.
    bool wasSessionRefused();
    // A document is kept for the type key (see wasSessionRefused).
    bool hasKeptDives(const std::string& model);
    // Waits for a running job, then destroys the driver.
    void deleteDiveComputerInstance();
    // The body of the worker thread.
    static void workingThread();

    // At start: lists again the pending uploads a killed process kept but did not list, and
    // removes the spool files no pending upload names. Never throws; problems are logged.
    static void recoverPendingUploads();

    // The store the service client keeps its session and offline records in.
    static ClientStore& clientStore();

    // Operations forwarded to the service client.
    int PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                              const std::string& apikey, const std::string& xml,
                              const std::string& log, const std::string& ver,
                              const std::string& model, const std::string& idempotencyKey = "");
    bool login_email(const std::string& email, const std::string& password);
    bool login_fb(const std::string& fbid, const std::string& fbtoken);
    void logoff();
    bool restore_login();
    std::string getLogedUser();
    std::string getLogedUserId();
    std::vector<unsigned char> getLogedUserPicture();
    bool isLoginExpired();
    std::string check_update();
    int send_log(const std::map<std::string, std::string>& form);
    std::string get_id_from_token(const std::string& token);

private:
    Pelagor();
    ~Pelagor();

    // Refuses a sign-in while an upload runs; otherwise clears the errors.
    bool signInAllowed();

    static Pelagor _instance;
    friend class PelagorTestAccess;

    // One run of the worker: reading, sending and the outcome, each a step of its own.
    struct Job;

    // Guards the fields below it; held only for short copies.
    std::mutex m_mutex;
    boost::thread m_thread;
    bool m_running = false;
    Computer* m_computer = nullptr;
    std::string m_model;
    std::string m_port;
    PinPrompt m_pinPrompt;
    std::string m_errors;
    std::string m_divesXml;
    std::string m_completionUrl;
    bool m_cancelled = false;
    bool m_sessionRefused = false;
    bool m_allDives = false;
    std::string m_noNewDives;
    std::string m_serial;
    ComputerFilter m_sendFrom;
    std::string m_notChosen;
    // The type key of the model the computer said it is, when it differs from the one chosen.
    std::string m_modelReadKey;
    // A downloaded document that has not reached the service yet, its type key, and the
    // computer and newest dive to remember once it has.
    std::string m_keptXml;
    std::string m_keptModel;
    std::string m_keptSerial;
    std::string m_keptFingerprint;
    std::string m_keptWhen;
    std::atomic<UploadStep> m_step{UploadStep::Idle};
    // Read by the upload's transfer, so a cancel also stops the sending.
    std::atomic<bool> m_cancel{false};
};

