#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "computers/ComputerSupport.h"
#include "computers/FoundDevice.h"

class DeviceWatch;

// Appends the serial ports present in the device folder: entries named "tty.*", the
// USB-serial devices ttyUSB* and ttyACM*, and the ttyS* ports that sysfs gives a UART type. paths[i] and names[i] describe the same entry; the
// lists are appended to, never cleared. Throws NRException when the folder cannot be read.
void ListTTY(std::vector<std::string>& paths, std::vector<std::string>& names);

// The name a present port is known under in the catalogue: a "tty." entry is known by its own
// name; a USB-serial device by the name the cable gets elsewhere, derived from its USB
// attributes ("tty.usbserial-" + serial for FTDI, "tty.SLAB_USBtoUART" for CP210x,
// "tty.usbmodem" + serial + interface for CDC-ACM). Empty when nothing is derivable.
std::string knownPortName(const std::string& name);

// The catalogue of every supported model, the serial ports present, and the driver factory.
class ComputerFactory {
public:
    // Merges the library's models (when the library loads) and the native ones.
    ComputerFactory();
    ~ComputerFactory();
    ComputerFactory(const ComputerFactory&) = delete;
    ComputerFactory& operator=(const ComputerFactory&) = delete;

    // make -> that make's models, in merge order, each real model once: the library's record of
    // a model a native driver reads is left out, and the library's records of one make and model
    // are merged into the first.
    std::map<std::string, ComputerSupportList> computers;
    // driver type key -> known port names, in merge order; every type key the drivers accept,
    // those left out of the list above included.
    std::map<std::string, std::vector<std::string>> ports_by_type;
    // Why the library's models are missing (its loader's message); empty when it loaded.
    std::string library_problem;

    // The note shown under the model list when the library is missing: what more it brings and
    // how to get it.
    static const char* const libraryHint;

    // The name a diver knows the type key's computer by ("Mares M2", "Suunto Vyper"); the key
    // itself when no driver accepts it.
    static std::string modelName(const std::string& type);

    // True for every type key a driver accepts.
    bool knowsType(const std::string& type) const { return ports_by_type.count(type) > 0; }

    // path -> name of every present port, for the user to pick from.
    std::map<std::string, std::string> allPorts();
    // path -> known name (empty when none) of every present port.
    std::map<std::string, std::string> knownPorts();
    // The path of the model's port, or "NO PORT NEEDED"; throws "Not found".
    std::string detectConnectedDevice(const std::string& type);
    // True when a present port other than inUse (the running job's port) is known to any model.
    // Logs what it finds only when that changes: the device watch asks every second. The device
    // folders are read again only when something was added to or removed from them since the
    // last call (the folders named by the installation settings when first asked).
    bool isComputerPluggedin(const std::string& inUse = std::string());
    // Goes up when something was added to or removed from the device folders: a caller keeping
    // the port list refreshes it only when this differs from what it saw last.
    unsigned long deviceChanges();
    // How many times the device folder was read (a test hook).
    unsigned long scans() const { return m_scans; }
    // The model needs no port at all (the emulators).
    bool needsNoPort(const std::string& type);
    // The present ports' names known for the model's cable.
    bool isKnownPortOf(const std::string& type, const std::string& name);
    // The model's transports in the library's bits (the native models: a serial cable); 0 for
    // an unknown type key.
    unsigned int transportsOf(const std::string& type) const;
    // The model's devices present on transports other than a serial cable, for the diver to
    // pick; a scan for Bluetooth LE devices lasts up to scanMs unless cancelled() turns true.
    // Native models have none. Throws NRException with a message for the diver.
    static std::vector<FoundDevice> findDevices(const std::string& type, int scanMs,
                                                const std::function<bool()>& cancelled);
    // Throws for an unknown type key, for a real model without a port (only the emulators need
    // none, and a real model must never fall back to emulated dives), for a port text that does
    // not read, and for a native model on anything but a serial port.
    static void checkComputer(const std::string& type, const std::string& port);
    // A new driver owned by the caller; throws as checkComputer does.
    Computer* createComputer(const std::string& type, const std::string& port);

private:
    // The device folder's listing, counted in m_scans.
    void listPorts(std::vector<std::string>& paths, std::vector<std::string>& names);
    DeviceWatch& watch();

    // What the device watch found last time (never empty once it looked), so it logs only a change.
    std::string m_watchFinding;
    unsigned long m_scans = 0;
    std::unique_ptr<DeviceWatch> m_watch;
    // The ports and USB dive computers present at the last scan, with the generation it read.
    struct Present {
        std::string path, known;
    };
    std::vector<Present> m_present;
    std::vector<std::string> m_usbPresent;
    bool m_presentRead = false;
    unsigned long m_presentGeneration = 0;
    // The last answer and the port in use it was given for.
    bool m_answered = false;
    bool m_answer = false;
    std::string m_answerInUse;
};
