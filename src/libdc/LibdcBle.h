#pragma once
#include <functional>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "computers/FoundDevice.h"
#include "libdc/LibdcLibrary.h"

// What opening a Bluetooth LE dive computer needs.
struct BleOpenRequest {
    std::string address;       // "AA:BB:CC:DD:EE:FF"
    std::string product;       // the chosen model, for messages
    const Computer::DeviceSecrets* secrets = nullptr;  // PIN prompt and access-code store
    std::function<bool()> cancelled;                   // true once the diver cancelled
};

// Connects to the device through BlueZ and wraps it as a library stream of the BLE transport.
// Throws NRException with a message for the diver (Bluetooth off, no adapter, device not found).
dc_iostream_t* openBleStream(const libdivecomputer_t& libdc, dc_context_t* context,
                             const BleOpenRequest& request);

// Scans for up to scanMs and returns the BLE devices the library takes for the descriptor's
// model: those that say they are that model first, then the rest of its family (otherModel),
// each labelled with its advertised name, its address and, for the family, the model it
// probably is. Throws NRException as openBleStream does.
std::vector<FoundDevice> findBleDevices(const libdivecomputer_t& libdc, dc_descriptor_t* descriptor,
                                        int scanMs, const std::function<bool()>& cancelled);

// The diver's message for a library status that ended a download over a BLE stream: the
// stream answers NODEVICE once the device went away and TIMEOUT when it stopped answering.
// Empty for other statuses.
std::string bleFailureMessage(dc_status_t status);
