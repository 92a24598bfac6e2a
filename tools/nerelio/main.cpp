// nerelio: the engine on the command line.
//   nerelio models | ports | detect --type KEY
//   nerelio download --type KEY [--port PATH] [--output FILE] [--log FILE]
//   nerelio login --email E | logout | upload --type KEY [--port PATH] [--email E]
//   nerelio simulate NAME [--line-speed]
//   nerelio pending [--resend]
//   nerelio help [COMMAND] | COMMAND --help | --version
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "computers/ComputerFactory.h"
#include "computers/ComputerSupport.h"
#include "core/Logger.h"
#include "engine/AutoUpload.h"
#include "engine/KnownDives.h"
#include "engine/OfflineRecords.h"
#include "engine/PendingRound.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "native/DeviceMaresEmu.h"
#include "native/DeviceSuuntoEmu.h"
#include "native/SerialSimulator.h"
#include "core/Version.h"

namespace po = boost::program_options;

namespace {

// One command: its synopsis and what it does, for the overall usage and for its own help.
struct CommandHelp {
    // Matched by findCommand against the first argument; run also dispatches on it.
    const char* name;
    // Printed after "Usage: nerelio " in the command's own help, and as the first column of the
    // overall usage.
    const char* synopsis;
    // May hold newlines; usage() indents each continuation line so it lines up under the
    // description column.
    const char* text;
};

// The order here is the order of the overall usage; run refuses any command name that findCommand
// does not find here.
const CommandHelp kCommands[] = {
    {"models", "models",
     "list the supported dive computers:\n"
     "make, model, type key and known ports, tab-separated"},
    {"ports", "ports [--type KEY]",
     "list the serial ports present: path, device name, the\n"
     "name the cable is known under and the type keys that\n"
     "know it, tab-separated; says so on standard error when\n"
     "there is none. With --type, the model's dive computers\n"
     "found over USB, IrDA and Bluetooth (a short Bluetooth\n"
     "scan): port to give as --port, then its name"},
    {"detect", "detect --type KEY", "print the port of the model's cable, or NO PORT NEEDED"},
    {"download", "download --type KEY [--port PORT] [--output FILE] [--log FILE] [--all]",
     "download the dives that are new since the last upload\n"
     "(every dive with --all) and write the dive document\n"
     "(standard output by default); progress goes to\n"
     "standard error; Ctrl+C cancels. PORT is a serial path\n"
     "or a device of 'nerelio ports --type KEY' (usbhid:VID:PID,\n"
     "usb:VID:PID, irda:ADDRESS, bluetooth:ADDRESS,\n"
     "ble:ADDRESS); without it the model's cable or its only\n"
     "device found is used. A PIN the computer shows is read\n"
     "from the terminal or standard input"},
    {"login", "login --email E",
     "sign in to Nerelio and keep the session; the password\n"
     "is read from the terminal or from standard input"},
    {"logout", "logout", "sign out and forget the saved session"},
    {"upload", "upload --type KEY [--port PORT] [--email E] [--all]",
     "download the new dives (every dive with --all) and\n"
     "upload them to Nerelio, signed in with the saved session\n"
     "(or as E); prints the address that completes the import,\n"
     "or notes a pending upload when the service cannot be\n"
     "reached; Ctrl+C cancels"},
    {"forget", "forget --type KEY",
     "forget the newest dive remembered for every computer of\n"
     "the model, so its next download reads every dive"},
    {"pending", "pending [--resend]",
     "list the pending uploads (kept while Nerelio could not\n"
     "be reached), oldest first: date, model, number of dives\n"
     "and size, tab-separated. With --resend, send them as the\n"
     "agent does, one at a time, and print each outcome; the\n"
     "exit status is 0 once none is left pending"},
    {"auto", "auto --type KEY [on|off]",
     "switch automatic upload on or off for every computer of\n"
     "the model dives were uploaded from: the agent then sends\n"
     "its new dives by itself whenever it connects. Without\n"
     "on or off, print each computer and its state,\n"
     "tab-separated"},
    {"simulate", "simulate NAME [--line-speed] [--serial N]",
     "serve an emulated dive computer on a pseudo-terminal\n"
     "and print the terminal's path; --line-speed paces the\n"
     "answers as the computer's own line would; each line on\n"
     "standard input logs one new dive in the computer"},
};

// Linear search by exact, case-sensitive name; nullptr when none matches, which callers turn into
// the unknown-command error with exit status 2.
const CommandHelp* findCommand(const std::string& name) {
    for (const CommandHelp& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Each line of `text` after the first indented by `indent`.
std::string indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (char ch : text) {
        out += ch;
        // The indent goes after each newline, so the first line stays where the caller put it; a
        // text ending in a newline would leave a trailing indent.
        if (ch == '\n') out += indent;
    }
    return out;
}

std::string usage() {
    // Descriptions start in column 32.
    const std::string column(32, ' ');
    std::string out =
        "Usage: nerelio COMMAND [OPTIONS]\n"
        "       nerelio help COMMAND | COMMAND --help | --version\n"
        "Commands:\n";
    for (const CommandHelp& c : kCommands) {
        std::string head = std::string("  ") + c.synopsis;
        // A synopsis shorter than the column is padded up to it: "  models" (8 characters) gets 24
        // spaces. A longer one, such as download's, ends its line and the description starts on
        // the next after 32 spaces.
        out += head.size() < column.size() ? head + std::string(column.size() - head.size(), ' ')
                                           : head + "\n" + column;
        out += indented(c.text, column) + "\n";
    }
    return out;
}

// Synopsis and description separated by a blank line, as printed by both "help COMMAND" and
// "COMMAND --help".
std::string commandHelp(const CommandHelp& c) {
    return std::string("Usage: nerelio ") + c.synopsis + "\n\n" + c.text + "\n";
}

// Ctrl+C and SIGTERM during a download or an upload: the first asks the job to stop.
std::atomic<bool> cancelRequested{false};

// Only stores to the atomic flag; the polling loops read and clear it.
extern "C" void onCancelSignal(int) { cancelRequested = true; }

// Sets the cancel handlers for its lifetime.
struct CancelOnSignal {
    CancelOnSignal() {
        // Cleared first, so a signal left over from an earlier job cannot cancel this one.
        cancelRequested = false;
        std::signal(SIGINT, onCancelSignal);
        std::signal(SIGTERM, onCancelSignal);
    }
    ~CancelOnSignal() {
        // Back to the default action, so a Ctrl+C after the job ends the program again.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

// Threads started while one lives never take SIGINT or SIGTERM: a signal landing in a thread
// that waits on the line would end that wait with EINTR, a read error instead of a cancel.
struct CancelSignalsBlocked {
    sigset_t old;
    // The mask applies to the calling thread and is inherited by threads created in the scope; the
    // destructor gives the caller its old mask back, so it is the one left to take the signals.
    CancelSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // old keeps the previous mask, so the destructor restores exactly what was set before,
        // even when nested.
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~CancelSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// One progress line on standard error: rewritten in place on a terminal, a plain line per
// change otherwise.
class ProgressLine {
public:
    // Decided once: a redirected standard error gets one plain line per change instead of
    // carriage-return rewrites.
    ProgressLine() : m_terminal(isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { end(); }

    void show(const std::string& text) {
        // Repeated texts are dropped, so the 100 ms polls print a new plain line only when the
        // text changes.
        if (text == m_last) return;
        if (m_terminal) {
            std::string padded = text;
            // Pads with spaces to the previous text's length so its tail is overwritten: after a
            // 9-character text, a 7-character one gets 2 spaces.
            if (padded.size() < m_width) padded.append(m_width - padded.size(), ' ');
            // Records the unpadded length, since padding spaces need no covering next time.
            m_width = text.size();
            std::cerr << '\r' << padded << std::flush;
            m_open = true;
        } else {
            std::cerr << text << '\n';
        }
        m_last = text;
    }
    // Ends the rewritten line so the next output starts on its own.
    void end() {
        // Only a line rewritten on a terminal is left open; plain-line mode has already ended each
        // line.
        if (m_open) std::cerr << '\n';
        m_open = false;
        // Clearing m_last lets the same text show again after the break.
        m_last.clear();
        m_width = 0;
    }

private:
    bool m_terminal;
    // True between a carriage-return write and end().
    bool m_open = false;
    size_t m_width = 0;
    std::string m_last;
};

// Builds for example "Reading the dive computer: 40 %, 3 dives"; the engine's dive text is used
// when it has one, and the plain read count is the fallback when that text is empty and the count
// positive.
std::string readingText(const ComputerStatus& s) {
    std::string text = "Reading the dive computer: " + std::to_string(s.percent) + " %";
    const std::string dives = Pelagor::divesProgressText(s);
    if (!dives.empty())
        text += ", " + dives;
    else if (s.dives_read > 0)
        text += ", " + std::to_string(s.dives_read) + (s.dives_read == 1 ? " dive" : " dives");
    return text;
}

// Prefixes the program name on standard error and passes the code through, so callers can write
// return fail(...).
int fail(const std::string& message, int code = 1) {
    std::cerr << "nerelio: " << message << "\n";
    return code;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    // Comma-separated without spaces; an empty list gives an empty string.
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// An unknown type key is a usage error: refused by name, with where to find the keys.
int unknownType(const ComputerFactory& factory, const std::string& type) {
    // A library key without the library is no typing error: say why it is missing.
    if (!factory.library_problem.empty() && type.compare(0, 4, "LDC ") == 0)
        return fail(factory.library_problem + "\n" + ComputerFactory::libraryHint);
    // For type "abc" when "ABC" is known this ends as "unknown type 'abc'; did you mean 'ABC'? Run
    // 'nerelio models' for the type keys."
    std::string text = "unknown type '" + type + "'.";
    // Only a key of equal length differing in case is suggested, the first such one in the map's
    // order.
    for (const auto& known : factory.ports_by_type)
        if (known.first.size() == type.size() && strcasecmp(known.first.c_str(), type.c_str()) == 0) {
            // The full stop becomes a semicolon so the suggestion continues the sentence.
            text.back() = ';';
            text += " did you mean '" + known.first + "'?";
            break;
        }
    text += " Run 'nerelio models' for the type keys.";
    // Exit status 2 marks a usage error, as for unknown commands and option errors.
    return fail(text, 2);
}

int models() {
    // Entries come out in the factory's order, grouped as factory.computers holds them; the group
    // key itself is not printed.
    ComputerFactory factory;
    // An empty list alone would leave the diver guessing why their model is missing.
    if (!factory.library_problem.empty()) std::cerr << "nerelio: " << ComputerFactory::libraryHint << "\n";
    for (const auto& make : factory.computers)
        for (const ComputerSupport& c : make.second)
            std::cout << c.make << '\t' << c.model << '\t' << c.type << '\t' << joined(c.ports) << '\n';
    return 0;
}

int ports() {
    ComputerFactory factory;
    // Device names by path; read with operator[] below, which yields an empty column for a path
    // the map lacks.
    std::map<std::string, std::string> names = factory.allPorts();
    // An empty list alone reads like a fault of the tool; it is an answer.
    if (factory.knownPorts().empty()) std::cerr << "nerelio: no serial port is present\n";
    // Each known port pairs a path with the cable name it is known under, empty when there is
    // none.
    for (const auto& port : factory.knownPorts()) {
        std::vector<std::string> types;
        // A port with no cable name gets no types; otherwise each type listing that name is added
        // once, the break stopping duplicates within one type.
        if (!port.second.empty())
            for (const auto& entry : factory.ports_by_type)
                for (const std::string& name : entry.second)
                    if (name == port.second) {
                        types.push_back(entry.first);
                        break;
                    }
        std::cout << port.first << '\t' << names[port.first] << '\t' << port.second << '\t'
                  << joined(types) << '\n';
    }
    return 0;
}

// Scan length in milliseconds, shared by the device list and the automatic port choice.
constexpr int kScanMs = 5000;

int deviceList(const std::string& type) {
    ComputerFactory factory;
    // The type is checked before the scan, so a typo fails at once with exit status 2.
    if (!factory.knowsType(type)) return unknownType(factory, type);
    std::cerr << "Searching for the " << Pelagor::modelName(type) << "...\n";
    // The predicate is handed to the scan so it can stop once cancelRequested is set.
    const std::vector<FoundDevice> found = factory.findDevices(type, kScanMs, [] { return cancelRequested.load(); });
    if (found.empty()) std::cerr << "nerelio: no " << Pelagor::modelName(type) << " was found\n";
    // The model's own come first: when the first is of the family, none says it is the model.
    else if (found.front().otherModel)
        std::cerr << "No device says it is a " << Pelagor::modelName(type) << "; these are of its family:\n";
    for (const FoundDevice& device : found) std::cout << device.port << '\t' << device.label << '\n';
    // Finding nothing still exits with 0; it is reported on standard error only.
    return 0;
}

// The PIN a Bluetooth computer shows, typed on the terminal or given on standard input.
std::string askPinOnTerminal(const std::string& device) {
    // The prompt goes to standard error so standard output keeps only the tool's results.
    std::cerr << "\nEnter the PIN shown on " << device << ": " << std::flush;
    std::string pin;
    // End of input gives an empty PIN.
    if (!std::getline(std::cin, pin)) return std::string();
    while (!pin.empty() && (pin.back() == '\r' || pin.back() == ' ')) pin.pop_back();
    // Trailing carriage returns and spaces are stripped, so a PIN from a CRLF line or with a stray
    // space still matches.
    return pin;
}

// The port to use when none was given: the model's cable when one is plugged in, otherwise its
// only dive computer found over USB, IrDA or Bluetooth. Empty with a message when there is none
// or more than one.
std::string choosePort(ComputerFactory& factory, const std::string& type, std::string& problem) {
    // Bit 0 of the mask selects the cable lookup; any other bit allows the device search further
    // down.
    const unsigned int transports = factory.transportsOf(type);
    std::string cableProblem;
    if (transports & 1) {
        try {
            std::string port = factory.detectConnectedDevice(type);
            // A model that needs no port yields an empty port with problem left empty, which
            // callers read as "no port".
            return port == ComputerSupport::NO_PORT_NEEDED ? std::string() : port;
        } catch (const std::exception& e) {
            // A failed cable lookup is not final: its message is kept for the error given when
            // there is nothing else to try.
            cableProblem = e.what();
        }
    }
    // No transport but the cable: there is no search to fall back on.
    if ((transports & ~1u) == 0) {
        problem = "Choose the port of your dive computer's cable: none of the ports present is known for " +
                  type + " (" + cableProblem + "); give --port PATH";
        return std::string();
    }
    std::cerr << "Searching for the " << Pelagor::modelName(type) << "...\n";
    std::vector<FoundDevice> found;
    try {
        // The search stops early once cancelRequested is set.
        found = factory.findDevices(type, kScanMs, [] { return cancelRequested.load(); });
    } catch (const std::exception& e) {
        problem = e.what();
        return std::string();
    }
    // Exactly one device is taken without asking; none or several leave the choice to the user.
    if (found.size() == 1) {
        std::cerr << "Using " << found[0].label << "\n";
        return found[0].port;
    }
    if (found.empty()) {
        problem = "No " + Pelagor::modelName(type) +
                  " was found. Plug it in, or wake it up and put it in Bluetooth mode, then try again (or give --port)";
        return std::string();
    }
    problem = "More than one " + Pelagor::modelName(type) + " was found; choose one with --port:";
    // Each candidate on its own line, port then label, ready to copy into --port.
    for (const FoundDevice& device : found) problem += "\n  " + device.port + "\t" + device.label;
    return std::string();
}

int detect(const std::vector<std::string>& args) {
    std::string type;
    po::options_description opts("detect");
    opts.add_options()("type", po::value(&type)->required(), "driver type key");
    po::variables_map vm;
    // Option errors from store and notify reach run, which prints the command's help and exits
    // with 2.
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);
    ComputerFactory factory;
    if (!factory.knowsType(type)) return unknownType(factory, type);
    // Prints whatever the factory detects, NO_PORT_NEEDED included; a detection failure goes to
    // run's handler and exits with 1.
    std::cout << factory.detectConnectedDevice(type) << '\n';
    return 0;
}

bool needsPort(ComputerFactory& factory, const std::string& type) {
    // False for a type missing from ports_by_type or one listing NO_PORT_NEEDED; true otherwise,
    // so download searches for a port only when one is needed.
    auto it = factory.ports_by_type.find(type);
    if (it == factory.ports_by_type.end()) return false;
    for (const std::string& name : it->second)
        if (name == ComputerSupport::NO_PORT_NEEDED) return false;
    return true;
}

// False when the log could not be written where asked.
bool writeLog(const std::string& path) {
    // No --log means nothing to write, which counts as success.
    if (path.empty()) return true;
    std::ofstream out(path, std::ios::binary);
    // The text log followed by its binary part, in one file.
    out << Logger::toString() << Logger::getBinary();
    out.close();
    // Checked after close so a failure while flushing counts too.
    return static_cast<bool>(out);
}

// What reading a computer on a worker thread came to.
struct DownloadRun {
    // Filled by the worker thread and read only after join, which makes its writes visible here.
    std::string document;
    std::string error;
    // Set when the driver throws DownloadCancelled.
    bool cancelled = false;
    // Set on the polling thread when a signal asked for the cancel, even if the driver then ends
    // another way.
    bool userCancelled = false;
};

// Reads every dive on a thread of its own while this one shows the progress and passes a
// signal's cancel on to the driver.
DownloadRun readAllDives(Computer& driver, const std::string& type, const std::string& port) {
    DownloadRun run;
    // Written by the worker as its last step; the polling loop below ends on it.
    std::atomic<bool> done{false};
    std::thread worker;
    {
        // The worker starts with SIGINT and SIGTERM blocked and keeps that mask; this thread gets
        // its own back at the end of the scope and so takes the signals.
        CancelSignalsBlocked blocked;
        worker = std::thread([&] {
            try {
                // Every exception is caught inside the thread: one escaping a std::thread function
                // would end the program.
                driver.get_all_dives(run.document);
            } catch (const DownloadCancelled&) {
                run.cancelled = true;
            } catch (const std::exception& e) {
                run.error = e.what();
            }
            done = true;
        });
    }
    std::cerr << "Downloading from " << type << (port.empty() ? "" : " on " + port) << "\n";
    {
        ProgressLine line;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // exchange clears the flag, so each further Ctrl+C calls driver.cancel() again instead
            // of being lost.
            if (cancelRequested.exchange(false)) {
                line.end();
                std::cerr << "Cancelling...\n";
                run.userCancelled = true;
                driver.cancel();
            }
            // Polled every 100 ms; ProgressLine skips unchanged text.
            line.show(readingText(driver.get_status()));
        }
        // One last show after done so the line ends on the final status rather than the last
        // poll's.
        line.show(readingText(driver.get_status()));
    }
    // Joined before returning, since the worker refers to run and driver by reference.
    worker.join();
    return run;
}

// "No new dives on your <model> since <date>." when the driver stopped at a dive already sent
// and read none after it; empty otherwise.
std::string noNewDivesText(Computer& driver, const std::string& type) {
    // Both conditions must hold: the driver stopped at a known dive and has no newer fingerprint,
    // so nothing new was read.
    if (!driver.reached_known_dive() || !driver.newest_fingerprint().empty()) return std::string();
    // Date of the dive remembered for this computer; an empty date gives the "since the last
    // upload." wording.
    const std::string since = KnownDives::find(type, driver.serial_number()).when;
    return "No new dives on your " + Pelagor::modelName(type) +
           (since.empty() ? " since the last upload." : " since " + since + ".");
}

// The document to the file asked for, or to standard output.
int writeDocument(const std::string& document, const std::string& output) {
    if (output.empty()) {
        std::cout << document << '\n';
        std::cout.flush();
        // Flushed first so a write failure shows in the stream state.
        return std::cout ? 0 : fail("cannot write the document to standard output");
    }
    std::ofstream out(output, std::ios::binary);
    out << document << '\n';
    out.close();
    // Checked after close so an error while flushing is reported too.
    if (!out) return fail("cannot write " + output);
    return 0;
}

int download(const std::vector<std::string>& args) {
    std::string type, port, output, logFile;
    po::options_description opts("download");
    opts.add_options()("type", po::value(&type)->required(), "driver type key")(
        "port", po::value(&port), "serial port path")("output", po::value(&output),
                                                     "file for the dive document")(
        "log", po::value(&logFile), "file for the run's log")(
        "all", "every dive, also those already uploaded");
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    // notify throws when --type is missing.
    po::notify(vm);

    // From the start: a signal while the port opens must cancel too, not end the program.
    CancelOnSignal signals;
    ComputerFactory factory;
    if (!factory.knowsType(type)) return unknownType(factory, type);
    // The port search runs only when no --port was given and the model needs a port.
    if (port.empty() && needsPort(factory, type)) {
        std::string problem;
        port = choosePort(factory, type, problem);
        // choosePort leaves in problem why it found no port.
        if (port.empty()) return fail(problem);
    }

    std::unique_ptr<Computer> driver;
    try {
        driver.reset(factory.createComputer(type, port));
    } catch (const std::exception& e) {
        // The log is written even when opening fails, to keep what was logged so far; its own
        // write failure goes unreported here.
        writeLog(logFile);
        return fail(e.what());
    }
    // A signal while the port opened was only recorded; it is acted on here, before any reading
    // starts.
    if (cancelRequested) return fail("Download cancelled", 130);

    // Only the dives after the newest one uploaded from this computer, unless --all.
    const bool all = vm.count("all") > 0;
    // The lookup takes a serial number and returns the fingerprint of the newest dive already
    // uploaded from it; with --all it returns an empty fingerprint for every serial.
    driver->set_known_dive_lookup([type, all](const std::string& serial) {
        return all ? std::string() : KnownDives::find(type, serial).fingerprint;
    });
    // PIN requests from the driver go to askPinOnTerminal.
    driver->set_device_secrets(Pelagor::deviceSecrets(askPinOnTerminal));

    const DownloadRun run = readAllDives(*driver, type, port);
    // Status, model and no-new-dives text are taken before the driver is destroyed on the next
    // lines.
    ComputerStatus s = driver->get_status();
    const std::string modelRead = driver->model_read();
    const std::string noNewDives = noNewDivesText(*driver, type);
    driver.reset();
    // Written before any outcome is reported, so the log is attempted on every path below.
    bool logWritten = writeLog(logFile);

    // A cancel that broke the line's exchange off is still the diver's cancel.
    if (run.cancelled || (run.userCancelled && s.state != 2)) return fail("Download cancelled", 130);
    // Next the driver's error, then the log failure, then any state other than 2, each with exit
    // status 1.
    if (!run.error.empty()) return fail(run.error);
    if (!logWritten) return fail("cannot write the log to " + logFile);
    if (s.state != 2) return fail("the download did not finish");
    // A driver that never learns the total (the library's) still counts what it read.
    int dives = s.dives_total >= 0 ? s.dives_total : (s.dives_read > 0 ? s.dives_read : 0);
    std::cerr << "Downloaded " << dives << " dives\n";
    if (!modelRead.empty()) std::cerr << "Your " << Pelagor::modelName(modelRead) << " was read.\n";
    if (!noNewDives.empty()) std::cerr << noNewDives << "\n";
    // The document is written last, after every message on standard error.
    return writeDocument(run.document, output);
}

// The password from the terminal without echo, or the first line of standard input.
std::string readPassword() {
    std::string password;
    if (isatty(STDIN_FILENO)) {
        std::cerr << "Password: " << std::flush;
        // The terminal settings are saved so echo is restored after the line, whatever it was
        // before.
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Only ECHO is cleared; canonical mode stays, so getline still receives a whole line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::getline(std::cin, password);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The Enter the user typed was not echoed; this moves the cursor to the next line.
        std::cerr << "\n";
    } else {
        // Piped input: the first line is the password, with no prompt.
        std::getline(std::cin, password);
    }
    // A CRLF line ends in a carriage return that is not part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

int signIn(const std::string& email) {
    Pelagor* engine = Pelagor::instance();
    std::string password = readPassword();
    // Empty input fails before any request is made.
    if (password.empty()) return fail("no password given");
    // The engine's error text becomes the message, exit status 1.
    if (!engine->login_email(email, password)) return fail(engine->getErrors());
    // The e-mail is saved to the profile only after a successful sign-in.
    Pelagor::writeProfile("login_email", email);
    std::cout << "Signed in as " << engine->getLogedUser() << "\n";
    return 0;
}

int login(const std::vector<std::string>& args) {
    std::string email;
    po::options_description opts("login");
    opts.add_options()("email", po::value(&email)->required(), "account e-mail address");
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);
    return signIn(email);
}

int logout() {
    Pelagor::instance()->logoff();
    std::cout << "Signed out\n";
    return 0;
}

// Signs in with the e-mail given, or takes the session kept from an earlier sign-in.
int signInForUpload(Pelagor& engine, const std::string& email) {
    // Giving an e-mail forces a fresh sign-in with a password prompt; otherwise the saved session
    // is restored.
    if (!email.empty()) {
        if (int rc = signIn(email)) return rc;
    } else if (!engine.restore_login()) {
        return fail("not signed in; run nerelio login --email E first");
    }
    // A fresh or restored session is both checked for expiry before the upload starts.
    if (engine.isLoginExpired()) return fail("the session has expired; sign in again");
    return 0;
}

// Shows the job's progress until it ends, passing a signal's cancel on; true when the diver
// cancelled.
bool followUpload(Pelagor& engine) {
    bool userCancelled = false;
    ProgressLine line;
    bool sending = false;
    while (engine.isUploadDivesRuning()) {
        // Same exchange-and-clear as in readAllDives; the "Cancelling..." note prints once however
        // many signals arrive.
        if (cancelRequested.exchange(false)) {
            line.end();
            if (!userCancelled) std::cerr << "Cancelling...\n";
            userCancelled = true;
            engine.cancelUploadDives();
        }
        // Entering the sending step closes the reading line so the sending percentage starts on a
        // line of its own.
        if (engine.uploadDivesStep() == Pelagor::UploadStep::Sending) {
            if (!sending) line.end();
            sending = true;
            line.show("Sending the dives to Nerelio: " + std::to_string(engine.uploadSendProgress()) + " %");
        } else if (engine.uploadDivesStep() == Pelagor::UploadStep::Reading) {
            // Any other step shows nothing.
            line.show(readingText(engine.uploadDivesStatus()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Leaves the cursor on a fresh line before reportUpload prints.
    line.end();
    // A fast job can download and send between two polls.
    if (!sending && engine.isDivesXmlReady()) std::cerr << "Sending the dives to Nerelio\n";
    return userCancelled;
}

// What the ended job sent or kept, and its exit code.
int reportUpload(Pelagor& engine, bool userCancelled) {
    // A cancelled download read nothing the diver gets: no count of dives before its note.
    if (engine.wasUploadCancelled()) return fail("Download cancelled", 130);
    // Dives read from the computer, shown only when there were any.
    ComputerStatus read = engine.uploadDivesStatus();
    if (read.dives_read > 0)
        std::cerr << "Read " << read.dives_read << (read.dives_read == 1 ? " dive" : " dives") << "\n";

    // The model text comes before any error; a no-new-dives answer ends with 0 and the answer on
    // standard output.
    if (!engine.modelReadText().empty()) std::cerr << engine.modelReadText() << "\n";
    if (!engine.noNewDives().empty()) {
        std::cout << engine.noNewDives() << "\n";
        return 0;
    }
    // getErrors puts a blank before each message; substr(1) drops the first one.
    std::string errors = engine.getErrors();
    // Each error comes after one blank.
    if (!errors.empty()) {
        // A refused session gets a hint to sign in again; still exit status 1.
        if (engine.wasSessionRefused())
            return fail(errors.substr(1) + "\nSign in again with nerelio login --email E, then upload again.");
        return fail(errors.substr(1));
    }
    // What went (or waits), as the tray menu lists it.
    const UploadHistory::Content content = engine.uploadContent();
    const std::string what = UploadHistory::describe(content);
    const std::string upload = what.empty() ? "the upload" : "the upload (" + what + ")";
    // Listed under "Pending uploads" as it was kept.
    if (engine.ischeckDisconnect()) {
        if (userCancelled) {
            std::cout << "The upload was stopped; " << upload << " was stored as a pending upload.\n";
            return 130;
        }
        std::cout << "The service could not be reached; " << upload << " was stored as a pending upload.\n";
        return 0;
    }
    // Only an upload that got this far is recorded as finished, with its completion address and
    // the current time.
    UploadHistory::recordFinished(engine.completionURL(), UploadHistory::now(), content);
    if (!what.empty()) std::cerr << "Sent to Nerelio: " << what << "\n";
    // The completion address is the one line on standard output, so scripts can capture it.
    std::cout << engine.completionURL() << "\n";
    return 0;
}

int upload(const std::vector<std::string>& args) {
    std::string type, port, email;
    po::options_description opts("upload");
    opts.add_options()("type", po::value(&type)->required(), "driver type key")(
        "port", po::value(&port), "serial port path")("email", po::value(&email),
                                                     "sign in as this account first")(
        "all", "every dive, also those already uploaded");
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);

    {
        // The factory lives only for the type check.
        ComputerFactory factory;
        if (!factory.knowsType(type)) return unknownType(factory, type);
    }
    Pelagor* engine = Pelagor::instance();
    // Pending uploads are recovered before signing in.
    Pelagor::recoverPendingUploads();
    if (int rc = signInForUpload(*engine, email)) return rc;

    // Cancel handlers from here on; the sign-in above keeps the default Ctrl+C.
    CancelOnSignal signals;
    if (port.empty()) {
        ComputerFactory factory;
        std::string problem;
        port = choosePort(factory, type, problem);
        // An empty port with an empty problem means the model needs none, and the engine is
        // started with the empty port.
        if (port.empty() && !problem.empty()) return fail(problem);
    }
    engine->setPinPrompt(askPinOnTerminal);

    std::cerr << "Uploading dives from " << type << (port.empty() ? "" : " on " + port) << " as "
              << engine->getLogedUser() << "\n";
    {
        // Threads started by startUploadDives inherit the blocked mask, so the signals reach this
        // thread and followUpload.
        CancelSignalsBlocked blocked;
        engine->startUploadDives(type, port, vm.count("all") > 0);
    }
    const bool userCancelled = followUpload(*engine);
    // Waits for the job once polling has seen it stop running, so its results are settled before
    // reportUpload reads them.
    engine->waitUploadDives();
    return reportUpload(*engine, userCancelled);
}

int forget(const std::vector<std::string>& args) {
    std::string type;
    po::options_description opts("forget");
    opts.add_options()("type", po::value(&type)->required(), "driver type key");
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);
    {
        ComputerFactory factory;
        if (!factory.knowsType(type)) return unknownType(factory, type);
    }
    // Number of computers of this type whose newest dive was forgotten.
    const int forgotten = KnownDives::forget(type);
    std::cout << "Forgot the dives uploaded from " << forgotten
              << (forgotten == 1 ? " computer" : " computers") << " of type " << type
              << "; the next upload sends all their dives\n";
    return 0;
}

// "48.2 kB": the size of what a pending upload sends.
std::string sizeText(size_t bytes) {
    // Decimal units: 999 gives "999 B", 48200 gives "48.2 kB", 1500000 gives "1.5 MB".
    char text[32];
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%zu B", bytes);
    else if (bytes < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1000000.0);
    return text;
}

int listPending() {
    // An empty list is reported on standard error and still exits with 0.
    const std::vector<UploadHistory::Entry> entries = UploadHistory::allPending();
    if (entries.empty()) std::cerr << "nerelio: there are no pending uploads\n";
    for (const UploadHistory::Entry& entry : entries) {
        // "-" fills any column that neither the history entry nor its stored record supplies.
        std::string model = entry.computer, size = "-";
        int dives = entry.dives;
        // A negative record number means no stored form, so model and dives come from the entry
        // alone and size stays "-".
        const int record = UploadHistory::offlineRecordOf(entry.number);
        if (record >= 0) {
            try {
                OfflineRecords::Form form = OfflineRecords::load(record);
                // The entry's own values come first; the stored form only fills a missing model or
                // a negative dive count.
                if (model.empty()) model = Pelagor::modelName(form["computer_model"]);
                if (dives < 0) dives = UploadHistory::divesIn(form["xmlFormSend"]);
                // Size is the dive document plus the log, as they would be sent.
                size = sizeText(form["xmlFormSend"].size() + form["logFormSend"].size());
            } catch (const std::exception& e) {
                // An unreadable record is reported, and its line is still printed with what the
                // entry holds.
                std::cerr << "nerelio: the pending upload of " << entry.date << " cannot be read: " << e.what()
                          << "\n";
            }
        }
        std::cout << entry.date << '\t' << (model.empty() ? "-" : model) << '\t'
                  << (dives < 0 ? std::string("-") : std::to_string(dives) + (dives == 1 ? " dive" : " dives"))
                  << '\t' << size << '\n';
    }
    return 0;
}

int resendPending() {
    Pelagor* engine = Pelagor::instance();
    // Recovered before checking for pending entries, so recovered ones are counted and sent.
    Pelagor::recoverPendingUploads();
    // The session signed in now is used when there is one; the record's own otherwise.
    try {
        // A failed restore is only reported; the round may still use each record's own session.
        engine->restore_login();
    } catch (const std::exception& e) {
        std::cerr << "nerelio: the saved session cannot be read: " << e.what() << "\n";
    }
    // Installed before the round so Ctrl+C stops it instead of ending the program.
    CancelOnSignal signals;
    if (UploadHistory::allPending().empty()) {
        std::cerr << "nerelio: there are no pending uploads\n";
        return 0;
    }
    PendingRound::Report report;
    {
        CancelSignalsBlocked blocked;
        // run gets a callback for each upload's outcome and a predicate that stays true while no
        // cancel has been requested.
        report = PendingRound::run(
            [](const PendingRound::Step& step) {
                // The date followed by the round's description of the entry in parentheses.
                const std::string what = step.entry.date + " (" + PendingRound::describe(step.entry) + ")";
                switch (step.outcome) {
                case PendingRound::Outcome::Sent:
                    // A sent upload prints the completion address stored in its history entry.
                    std::cout << "Sent " << what << ": " << UploadHistory::entry(step.entry.number).url << std::endl;
                    break;
                case PendingRound::Outcome::SentElsewhere:
                    std::cout << "Already sent by another program: " << what << std::endl;
                    break;
                case PendingRound::Outcome::Offline:
                    std::cout << "Not sent, the service could not be reached: " << what << std::endl;
                    break;
                case PendingRound::Outcome::Busy:
                    std::cout << "Not sent, another program is sending pending uploads: " << what << std::endl;
                    break;
                case PendingRound::Outcome::SessionRefused:
                    std::cout << "Not sent, the session was refused: " << what << std::endl;
                    break;
                case PendingRound::Outcome::Refused:
                    std::cout << "Refused by Nerelio: " << what << ": " << step.message << std::endl;
                    break;
                case PendingRound::Outcome::NothingToSend:
                    std::cout << "Not sent, its dives were not kept: " << what << std::endl;
                    break;
                case PendingRound::Outcome::Failed:
                    std::cout << "Not sent: " << what << ": " << step.message << std::endl;
                    break;
                }
            },
            [] { return !cancelRequested.load(); });
    }
    // Stopped through the predicate: exit status 130, with the rest left pending.
    if (report.end == PendingRound::End::Stopped) return fail("Stopped; the rest stays pending", 130);
    if (report.end == PendingRound::End::SessionRefused) {
        // As after a refused upload: the session is no good any more.
        engine->logoff();
        return fail(report.message +
                    "\nSign in again with nerelio login --email E, then run nerelio pending --resend.");
    }
    // Counted anew after the round; exit status 1 with the count when any remain, 0 when none.
    const size_t left = UploadHistory::allPending().size();
    if (left == 0) return 0;
    return fail(std::to_string(left) + (left == 1 ? " upload stays" : " uploads stay") + " pending");
}

int pending(const std::vector<std::string>& args) {
    po::options_description opts("pending");
    opts.add_options()("resend", "send the pending uploads");
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);
    // --resend sends; without it the pending uploads are listed.
    return vm.count("resend") ? resendPending() : listPending();
}

int autoUpload(const std::vector<std::string>& args) {
    std::string type, state;
    po::options_description opts("auto");
    opts.add_options()("type", po::value(&type)->required(), "driver type key")("state", po::value(&state),
                                                                                 "on or off");
    po::positional_options_description positional;
    // The first bare argument becomes --state, so "auto --type KEY on" works.
    positional.add("state", 1);
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).positional(positional).run(), vm);
    po::notify(vm);
    // An empty state means listing; any value other than on or off throws po::error, which run
    // reports with exit status 2.
    if (!state.empty() && state != "on" && state != "off")
        throw po::error("the state is 'on' or 'off', not '" + state + "'");
    {
        ComputerFactory factory;
        if (!factory.knowsType(type)) return unknownType(factory, type);
    }
    std::vector<AutoUpload::Computer> computers;
    // Only computers with exactly this type key.
    for (const AutoUpload::Computer& c : AutoUpload::known())
        if (c.type == type) computers.push_back(c);
    // A type with no computer known yet is refused with exit status 1 and a hint.
    if (computers.empty())
        return fail("no computer of type " + type + " has uploaded dives yet; upload from it once, then switch "
                    "automatic upload on");
    if (state.empty()) {
        for (const AutoUpload::Computer& c : computers) std::cout << c.label() << '\t' << (c.on ? "on" : "off") << '\n';
        return 0;
    }
    // Switches every computer of the type; the count printed is the one setType returns.
    const int changed = AutoUpload::setType(type, state == "on");
    std::cout << "Automatic upload is " << state << " for " << changed << (changed == 1 ? " computer" : " computers")
              << " of type " << type << "\n";
    return 0;
}

// The names simulate accepts; createEmulator below recognises the same two.
std::vector<std::string> emulatorNames() { return {"suunto", "mares"}; }

// The emulated computer and a way to log a new dive in it.
struct Emulator {
    // nullptr when the name is unknown.
    Device* device = nullptr;
    // Called with the simulator's emulator lock held; its result is printed after "Added a dive
    // on".
    std::function<std::string()> add_dive;
};

// A negative serial keeps the emulator's default; otherwise "suunto" takes it in its constructor
// and "mares" through set_serial.
Emulator createEmulator(const std::string& name, long serial) {
    Emulator e;
    if (name == "suunto") {
        auto* suunto = serial >= 0 ? new DeviceSuuntoEmu(static_cast<unsigned>(serial)) : new DeviceSuuntoEmu();
        e = {suunto, [suunto] { return suunto->add_dive(); }};
    } else if (name == "mares") {
        auto* mares = new DeviceMaresEmu();
        if (serial >= 0) mares->set_serial(static_cast<unsigned>(serial));
        e = {mares, [mares] { return mares->add_dive(); }};
    }
    return e;
}

// Lets the signal handler reach the running simulator; null outside simulate's serving loop.
std::atomic<SerialSimulator*> activeSimulator{nullptr};

extern "C" void onSignal(int) {
    // Only asks the simulator to stop; the main loop notices and calls stop().
    if (SerialSimulator* s = activeSimulator.load()) s->request_stop();
}

int simulate(const std::vector<std::string>& args) {
    std::string names;
    for (const std::string& n : emulatorNames()) names += (names.empty() ? "" : "|") + n;
    const std::string usage = "usage: nerelio simulate " + names + " [--line-speed] [--serial N]";
    std::vector<std::string> rest;
    bool lineSpeed = false;
    // -1 means no --serial was given.
    long serial = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--line-speed") {
            lineSpeed = true;
        } else if (a == "--serial" && i + 1 < args.size()) {
            const std::string& value = args[++i];
            // Up to 8 plain digits keeps stol in range and rules out signs and spaces: "12345678"
            // passes, "-5" and "123456789" do not.
            if (value.empty() || value.size() > 8 || value.find_first_not_of("0123456789") != std::string::npos)
                return fail("--serial takes a number of up to 8 digits");
            serial = std::stol(value);
        } else {
            rest.push_back(a);
        }
    }
    // Exactly one emulator name must remain after the options.
    if (rest.size() != 1) return fail(usage);
    const std::string name = rest[0];
    // Checked before creating the emulator: 65536 and above are refused for "mares".
    if (name == "mares" && serial > 0xFFFF) return fail("the Mares serial number is at most 65535");
    Emulator emulated = createEmulator(name, serial);
    Device* emulator = emulated.device;
    if (!emulator) return fail("unknown emulator '" + name + "', expected " + names);

    LinePacing pacing;
    // Without --line-speed the default-constructed pacing is used.
    if (lineSpeed) pacing = name == "suunto" ? LinePacing::suunto() : LinePacing::mares();
    // Shared with the standard-input reader, which may outlive this function.
    auto simulator = std::make_shared<SerialSimulator>(emulator, 20, pacing);
    try {
        // A failed start ends the command with its message and exit status 1.
        simulator->start();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Published before the handlers are installed, so a signal always finds the simulator.
    activeSimulator = simulator.get();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The path alone on standard output, flushed by endl, so a harness can read it at once.
    std::cout << simulator->path() << std::endl;
    std::cerr << "Serving the emulated " << name << " computer on " << simulator->path()
              << (lineSpeed ? " at its line speed" : "") << " until interrupted.\n"
              << "Pseudo-terminals refuse the modem-line requests the drivers make; preload the\n"
              << "test tree's libnerelio_ptymodem.so into the downloading program to let them "
                 "pass.\n"
              << "Each line on standard input logs a new dive in the computer.\n";
    // Each line read from standard input logs one new dive, as a dive would.
    std::thread([simulator, emulated] {
        std::string line;
        // The reader holds a shared_ptr copy, so the simulator stays alive after simulate returns;
        // the detached thread ends at end of input or with the process.
        while (std::getline(std::cin, line)) {
            std::string when;
            // Adding the dive under the emulator lock keeps it from changing while a command is
            // being served.
            simulator->with_emulator_locked([&] { when = emulated.add_dive(); });
            std::cout << "Added a dive on " << when << std::endl;
        }
    }).detach();
    // Polled every 100 ms, since the signal handler only records the request.
    while (!simulator->stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The real shutdown happens here, outside the handler.
    simulator->stop();
    // Cleared before the report so a late signal finds no simulator.
    activeSimulator = nullptr;
    std::cerr << "Served " << simulator->commands_served() << " commands\n";
    return 0;
}

}  // namespace

namespace {
int run(const std::string& command, const std::vector<std::string>& args);
}

int main(int argc, char** argv) {
    // No command: usage on standard error and exit status 2.
    if (argc < 2) {
        std::cerr << usage();
        return 2;
    }
    std::string command = argv[1];
    // Everything after the command, passed to run unchanged.
    std::vector<std::string> args(argv + 2, argv + argc);
    int rc = run(command, args);
    // A full disk or a closed pipe must not pass for success.
    std::cout.flush();
    // Only a successful run is turned into a failure; an earlier non-zero code is kept.
    if (rc == 0 && !std::cout) return fail("cannot write to standard output");
    return rc;
}

namespace {

// Exit status 2, as for other usage errors.
int unknownCommand(const std::string& command) {
    return fail("unknown command '" + command + "'\nRun 'nerelio --help' for the list of commands.", 2);
}

bool asksForHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        // After "--" a --help is an ordinary argument, not a request for help.
        if (a == "--") return false;
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

int run(const std::string& command, const std::vector<std::string>& args) {
    // --version and help are handled before the command table, which does not list them.
    if (command == "--version" || command == "-V") {
        std::cout << "nerelio " << NERELIO_VERSION << "\n";
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        if (args.empty()) {
            std::cout << usage();
            return 0;
        }
        // Only the first argument after help is looked at.
        const CommandHelp* c = findCommand(args[0]);
        if (!c) return unknownCommand(args[0]);
        std::cout << commandHelp(*c);
        return 0;
    }
    const CommandHelp* help = findCommand(command);
    if (!help) return unknownCommand(command);
    // --help anywhere before "--" prints the command's help without parsing or running it.
    if (asksForHelp(args)) {
        std::cout << commandHelp(*help);
        return 0;
    }
    try {
        // ports with arguments is the device search, which requires --type; without arguments it
        // lists serial ports.
        if (command == "ports" && !args.empty()) {
            std::string type;
            po::options_description opts("ports");
            opts.add_options()("type", po::value(&type)->required(), "driver type key");
            po::variables_map vm;
            po::store(po::command_line_parser(args).options(opts).run(), vm);
            po::notify(vm);
            return deviceList(type);
        }
        // These take no arguments; anything given is a usage error with exit status 2.
        if (command == "models" || command == "ports" || command == "logout") {
            if (!args.empty()) {
                std::cerr << "nerelio: " << command << " takes no arguments\n" << commandHelp(*help);
                return 2;
            }
            if (command == "models") return models();
            if (command == "ports") return ports();
            return logout();
        }
        if (command == "detect") return detect(args);
        if (command == "download") return download(args);
        if (command == "login") return login(args);
        if (command == "upload") return upload(args);
        if (command == "forget") return forget(args);
        if (command == "pending") return pending(args);
        if (command == "auto") return autoUpload(args);
        if (command == "simulate") return simulate(args);
    } catch (const po::error& e) {
        // Option errors print the message, then the command's own help, and exit with 2.
        std::cerr << "nerelio: " << command << ": " << e.what() << "\n" << commandHelp(*help);
        return 2;
    } catch (const std::exception& e) {
        // Any other exception ends the command with its message and exit status 1.
        return fail(e.what());
    }
    return unknownCommand(command);
}
}  // namespace
