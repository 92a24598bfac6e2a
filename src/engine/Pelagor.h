#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The engine facade: the one object through which the windows reach everything that is not a
// window. It owns the settings and secure profiles and forwards the account, upload and support
// operations to the service client; the upload job joins it alongside that subsystem.
class Pelagor {
public:
    Pelagor(const Pelagor&) = delete;
    Pelagor& operator=(const Pelagor&) = delete;

    static Pelagor* instance();

    static std::string AppName();
    static std::string homeFolder();
    static std::string exeFolder();
    static std::string configFile();

    static std::string readProfile(const std::string& key);
    static void writeProfile(const std::string& key, const std::string& value);
    static std::string readSecureProfile(const std::string& key);
    static void writeSecureProfile(const std::string& key, const std::string& value);

    // The folder part of a path, with its trailing "/".
    static std::string folderOf(const std::string& path);

    // Upload job state read by the sign-in guard.
    bool isUploadDivesRuning();
    std::string getErrors();
    // The last dive upload found the service unreachable and kept an offline record.
    bool ischeckDisconnect();

    // Operations forwarded to the service client.
    int PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                              const std::string& apikey, const std::string& xml,
                              const std::string& log, const std::string& ver,
                              const std::string& model);
    bool login_email(const std::string& email, const std::string& password);
    bool login_fb(const std::string& fbid, const std::string& fbtoken);
    void logoff();
    bool restore_login();
    std::string getLogedUser();
    std::string getLogedUserId();
    const std::vector<unsigned char>& getLogedUserPicture();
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

    // Guards m_running and m_errors (and the job's other shared fields).
    std::mutex m_mutex;
    bool m_running = false;
    std::string m_errors;
};
