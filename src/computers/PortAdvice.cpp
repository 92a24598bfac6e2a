/*
 * Builds the messages shown when an upload has nothing to read from, choosing the wording by the
 * model's transport bits through wireless() and wired(). presentPorts() lists the serial ports and
 * marks those this user may not open. noCable() then names those ports and adds a hint about group
 * membership.
 */
#include "computers/PortAdvice.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "computers/ComputerFactory.h"

namespace {

// The library's transport bits.
constexpr unsigned int kSerial = 1, kUsb = 2, kUsbHid = 4, kIrda = 8, kBluetooth = 16, kBle = 32;

// IrDA counts as neither wireless nor wired.
bool wireless(unsigned int transports) { return (transports & (kBluetooth | kBle)) != 0; }
bool wired(unsigned int transports) { return (transports & (kSerial | kUsb | kUsbHid)) != 0; }

}  // namespace

std::string PortAdvice::noCable(const std::string& model, const std::vector<Port>& present) {
    std::string text = "No cable for your " + model + " was found. ";
    if (present.empty()) {
        text += "Plug its cable into this computer, wait a few seconds, then press \"Upload Dives\" again.";
    } else {
        std::string names;
        // Names are joined with ", ", for example "ttyS0, ttyUSB0".
        for (const Port& port : present) names += (names.empty() ? "" : ", ") + port.name;
        text += (present.size() == 1 ? "Serial port present: " : "Serial ports present: ") + names +
                ". If your cable is one of them, choose it under \"Select port\" and press \"Upload Dives\" "
                "again; otherwise plug the cable in and try again.";
    }
    // The permission hint goes on a new line, and only when at least one port was refused.
    std::string refused;
    for (const Port& port : present)
        if (port.refused) refused += (refused.empty() ? "" : ", ") + port.name;
    if (!refused.empty())
        text += "\nYou may not open " + refused +
                " (permission denied): add yourself to the \"dialout\" group (sudo usermod -aG dialout $USER), "
                "then log out and in again.";
    return text;
}

std::vector<PortAdvice::Port> PortAdvice::presentPorts() {
    std::vector<std::string> paths, names;
    try {
        // paths and names are filled side by side: index i of each is the same port.
        ListTTY(paths, names);
    } catch (const std::exception&) {
        // No device folder to read: no port to offer.
        return {};
    }
    std::vector<Port> ports;
    for (size_t i = 0; i < paths.size(); ++i)
        // Only asks: opening a serial port would change its modem lines.
        ports.push_back({names[i], access(paths[i].c_str(), R_OK | W_OK) != 0 && errno == EACCES});
    return ports;
}

std::string PortAdvice::noDeviceChosen(const std::string& model, unsigned int transports,
                                       const std::string& searchError) {
    // A failed search's own message replaces any advice.
    if (!searchError.empty()) return searchError;
    std::string todo;
    // Checks run from most to least specific. Transports 17 (serial and Bluetooth serial) ask for
    // Bluetooth mode or a cable, 32 for Bluetooth mode alone, 4 for the USB cable and 8 for the
    // infrared adapter; anything else is just told to connect.
    if (wireless(transports) && wired(transports)) todo = "Wake it up and put it in Bluetooth mode, or plug it in";
    else if (wireless(transports)) todo = "Wake it up, put it in Bluetooth mode and keep it close";
    else if (transports & (kUsb | kUsbHid)) todo = "Plug it in with its USB cable";
    else if (transports & kIrda) todo = "Put it in front of the infrared adapter";
    else todo = "Connect it";
    return "No " + model + " to read yet. " + todo + ", then choose it under \"Select device\".";
}

std::string PortAdvice::noDeviceFound(const std::string& model, unsigned int transports) {
    // Wireless models are told the search goes on; every other non-IrDA model is told to use its
    // USB cable.
    if (wireless(transports))
        return "No " + model + " was found. Wake it up, put it in Bluetooth mode and keep it close" +
               (wired(transports) ? ", or plug it in" : "") + "; the search goes on.";
    if (transports & kIrda) return "No " + model + " was found. Put it in front of the infrared adapter.";
    return "No " + model + " is plugged in. Connect it with its USB cable.";
}

std::string PortAdvice::instructions(unsigned int transports) {
    if (wireless(transports) && !wired(transports))
        return "Wake your dive computer up, put it in Bluetooth mode and keep it close to your PC, then you are "
               "ready to hit \"Upload dives\"\nbutton.";
    if (wireless(transports))
        return "Connect your dive computer to your PC, or put it in Bluetooth mode, and then you are ready to hit "
               "\"Upload dives\"\nbutton.";
    // Only IrDA alone matches; 9 (serial and IrDA) and 0 fall through to the serial wording.
    if (transports == kIrda)
        return "Put your dive computer in front of your PC's infrared adapter and then you are ready to hit "
               "\"Upload dives\"\nbutton.";
    // A nonzero set without the serial bit, such as 4 for USB HID, gets the USB cable wording.
    if (transports != 0 && !(transports & kSerial))
        return "Connect your dive computer to your PC with its USB cable and then you are ready to hit "
               "\"Upload dives\"\nbutton.";
    return "Connect your dive computer to your PC, put it in \"PC\" mode and then you are ready to hit "
           "\"Upload dives\"\nbutton.";
}
