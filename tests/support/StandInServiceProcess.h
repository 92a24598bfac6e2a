#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// The stand-in service as a child process on loopback: started with its TLS files and the control
// routes, it prints its address on its first line, which start() waits for.
class StandInServiceProcess {
public:
    StandInServiceProcess() = default;
    StandInServiceProcess(const StandInServiceProcess&) = delete;
    StandInServiceProcess& operator=(const StandInServiceProcess&) = delete;
    ~StandInServiceProcess() { stop(); }

    // Starts `program` with the certificate and key in `tlsFolder`, then `options`; its errors go
    // to `errorLog` (appended). Empty when it started, else why not.
    std::string start(const std::string& program, const std::string& tlsFolder,
                      const std::vector<std::string>& options, const std::string& errorLog = "/dev/null");
    // Ends it and waits for it; nothing when it is not running.
    void stop();

    bool running() const { return m_pid > 0; }
    // "https://127.0.0.1:PORT/"
    const std::string& base() const { return m_base; }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::string m_base;
    int m_port = 0;
};
