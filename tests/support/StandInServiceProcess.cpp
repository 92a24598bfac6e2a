/*
 * Starts the service binary as a child with its certificate, key and --control, reads its first
 * stdout line to learn the loopback address, and keeps the pid so stop() or the destructor can end
 * it.
 */
#include "StandInServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string StandInServiceProcess::start(const std::string& program, const std::string& tlsFolder,
                                         const std::vector<std::string>& options, const std::string& errorLog) {
    // Any earlier child is ended first, so one object owns at most one process.
    stop();
    std::vector<std::string> args{program, "--cert", tlsFolder + "/server.pem", "--key", tlsFolder + "/server.key",
                                  "--control"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        m_pid = -1;
        close(out[0]);
        return "cannot start " + program;
    }

    // The first line names the address: "nerelio-service listening on https://127.0.0.1:PORT/".
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // Reads until a newline arrives, EOF, or 10 seconds pass with no data.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const size_t at = line.find("https://127.0.0.1:");
    if (at == std::string::npos) {
        stop();
        return "the service did not start: " + line;
    }
    m_base = line.substr(at, line.find('\n') - at);
    m_port = std::stoi(m_base.substr(m_base.rfind(':') + 1));
    return "";
}

void StandInServiceProcess::stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}
