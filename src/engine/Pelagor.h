#pragma once
#include <string>

// The engine facade: the one object through which the windows reach everything that is not a
// window. It owns the settings and secure profiles; the upload job and the forwarding
// operations to the service client join it alongside those subsystems.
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

private:
    Pelagor();
    ~Pelagor();

    static Pelagor _instance;
};
