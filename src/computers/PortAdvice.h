#pragma once
#include <string>
#include <vector>

// What to tell the diver when the upload has no port or device to read from: the words follow
// the model's transports (library bits) and what the search found, and always say what to do.
class PortAdvice {
public:
    struct Port {
        std::string name;     // as listed in the device folder
        bool refused = false;  // this user may not open it
    };

    // A real model whose cable was not found among the present serial ports.
    static std::string noCable(const std::string& model, const std::vector<Port>& present);
    // The present serial ports, with those this user may not open marked, as noCable takes them.
    static std::vector<Port> presentPorts();
    // "Upload Dives" for a model reached by a device of its own (USB, Bluetooth) when none is
    // chosen; searchError is the last search's failure ("No Bluetooth adapter was found...").
    static std::string noDeviceChosen(const std::string& model, unsigned int transports,
                                      const std::string& searchError);
    // The search for the model's devices ended without one.
    static std::string noDeviceFound(const std::string& model, unsigned int transports);
    // The panel's instructions for the model.
    static std::string instructions(unsigned int transports);
};
