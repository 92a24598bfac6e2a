/*
 * Process and shell helpers for the tests: reading files, running shell commands through popen
 * with stderr dropped, polling a command until it prints, spawning and ending background programs,
 * and filtering X windows by size through xdotool. run() is the base that waitFor() and
 * visibleWindows() build on.
 */
#include "TestProcesses.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The do-while runs the command at least once, even when seconds is 0.
std::string waitFor(const std::string& command, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        std::string out = run(command);
        if (!out.empty()) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return "";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Sends SIGTERM and polls 50 times at 100 ms, five seconds in all, then sends SIGKILL and reaps so
// no zombie is left.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::vector<std::string> visibleWindows(const std::string& search, int maxSide) {
    std::vector<std::string> out;
    // Each window's size comes from the WIDTH= and HEIGHT= lines of xdotool's shell output; a side
    // of 1 pixel or less, or above maxSide, drops the window, so a 1x1 window never counts.
    for (const auto& w : lines(run("xdotool search --onlyvisible " + search))) {
        int width = 0, height = 0;
        for (const auto& l : lines(run("xdotool getwindowgeometry --shell " + w))) {
            if (l.rfind("WIDTH=", 0) == 0) width = std::stoi(l.substr(6));
            if (l.rfind("HEIGHT=", 0) == 0) height = std::stoi(l.substr(7));
        }
        if (width > 1 && height > 1 && width <= maxSide && height <= maxSide) out.push_back(w);
    }
    return out;
}
