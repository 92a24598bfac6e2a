#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// The whole file, or empty when it cannot be read.
std::string readFile(const std::string& path);
// Runs a shell command and returns what it printed (its errors are dropped).
std::string run(const std::string& command);
// Runs the command every 200 ms until it prints something; returns that, or empty after seconds.
std::string waitFor(const std::string& command, int seconds);
// The non-empty lines of a text.
std::vector<std::string> lines(const std::string& text);
// Starts a program found on PATH in the background; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args);
// Ends a program started by spawn, by force when it does not stop within five seconds.
void stop(pid_t pid);
// The visible X windows that `xdotool search --onlyvisible <search>` finds whose sides are at most
// maxSide pixels.
std::vector<std::string> visibleWindows(const std::string& search, int maxSide);
