// nerelio: the engine's dive computer drivers on the command line.
//   nerelio models
//   nerelio download --type KEY [--port PATH] [--output FILE] [--log FILE]
//   nerelio simulate NAME
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "DriverTable.h"
#include "computers/ComputerSupport.h"
#include "core/Logger.h"
#include "native/SerialSimulator.h"

namespace po = boost::program_options;

namespace {

const char* const kUsage =
    "Usage: nerelio COMMAND [OPTIONS]\n"
    "Commands:\n"
    "  models                        list the supported dive computers:\n"
    "                                make, model, type key and known ports, tab-separated\n"
    "  download --type KEY [--port PATH] [--output FILE] [--log FILE]\n"
    "                                download every dive and write the dive document\n"
    "                                (standard output by default); progress goes to\n"
    "                                standard error\n"
    "  simulate NAME                 serve an emulated dive computer on a pseudo-terminal\n"
    "                                and print the terminal's path\n";

int fail(const std::string& message) {
    std::cerr << "nerelio: " << message << "\n";
    return 1;
}

int models() {
    for (const ComputerSupport& c : catalogue()) {
        std::string ports;
        for (const std::string& p : c.ports) ports += (ports.empty() ? "" : ",") + p;
        std::cout << c.make << '\t' << c.model << '\t' << c.type << '\t' << ports << '\n';
    }
    return 0;
}

bool needsPort(const std::string& type) {
    for (const ComputerSupport& c : catalogue())
        if (c.type == type)
            return !(c.ports.size() == 1 && c.ports[0] == ComputerSupport::NO_PORT_NEEDED);
    return false;
}

void writeLog(const std::string& path) {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::binary);
    out << Logger::toString() << Logger::getBinary();
}

int download(const std::vector<std::string>& args) {
    std::string type, port, output, logFile;
    po::options_description opts("download");
    opts.add_options()("type", po::value(&type)->required(), "driver type key")(
        "port", po::value(&port), "serial port path")("output", po::value(&output),
                                                     "file for the dive document")(
        "log", po::value(&logFile), "file for the run's log");
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);

    if (port.empty() && needsPort(type)) return fail("the type " + type + " needs --port PATH");

    std::unique_ptr<Computer> driver;
    try {
        driver.reset(createDriver(type, port));
    } catch (const std::exception& e) {
        writeLog(logFile);
        return fail(e.what());
    }

    std::string document;
    std::string error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            driver->get_all_dives(document);
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    });
    std::cerr << "Downloading from " << type << (port.empty() ? "" : " on " + port) << "\n";
    int shown = -1;
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ComputerStatus s = driver->get_status();
        if (s.dives_read > 0 && s.dives_read != shown) {
            shown = s.dives_read;
            std::cerr << "  dives read: " << shown << "\n";
        }
    }
    worker.join();
    ComputerStatus s = driver->get_status();
    driver.reset();
    writeLog(logFile);

    if (!error.empty()) return fail(error);
    if (s.state != 2) return fail("the download did not finish");
    // A driver that never learns the total (the library's) still counts what it read.
    int dives = s.dives_total >= 0 ? s.dives_total : (s.dives_read > 0 ? s.dives_read : 0);
    std::cerr << "Downloaded " << dives << " dives\n";

    if (output.empty()) {
        std::cout << document << '\n';
        std::cout.flush();
        return std::cout ? 0 : fail("cannot write the document to standard output");
    }
    std::ofstream out(output, std::ios::binary);
    out << document << '\n';
    out.close();
    if (!out) return fail("cannot write " + output);
    return 0;
}

std::atomic<SerialSimulator*> activeSimulator{nullptr};

extern "C" void onSignal(int) {
    if (SerialSimulator* s = activeSimulator.load()) s->request_stop();
}

int simulate(const std::vector<std::string>& args) {
    std::string names;
    for (const std::string& n : emulatorNames()) names += (names.empty() ? "" : "|") + n;
    if (args.size() != 1) return fail("usage: nerelio simulate " + names);
    Device* emulator = createEmulator(args[0]);
    if (!emulator) return fail("unknown emulator '" + args[0] + "', expected " + names);

    SerialSimulator simulator(emulator);
    try {
        simulator.start();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    activeSimulator = &simulator;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << simulator.path() << std::endl;
    std::cerr << "Serving the emulated " << args[0] << " computer on " << simulator.path()
              << " until interrupted.\n"
              << "Pseudo-terminals refuse the modem-line requests the drivers make; preload the\n"
              << "test tree's libnerelio_ptymodem.so into the downloading program to let them "
                 "pass.\n";
    while (!simulator.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    simulator.stop();
    activeSimulator = nullptr;
    std::cerr << "Served " << simulator.commands_served() << " commands\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "models" && args.empty()) return models();
        if (command == "download") return download(args);
        if (command == "simulate") return simulate(args);
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << kUsage;
            return 0;
        }
    } catch (const po::error& e) {
        std::cerr << "nerelio: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    std::cerr << kUsage;
    return 2;
}
