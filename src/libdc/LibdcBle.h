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

// Scans for up to scanMs and returns the BLE devices whose advertised name belongs to the
// model of the descriptor. Throws NRException as openBleStream does.
std::vector<FoundDevice> findBleDevices(const libdivecomputer_t& libdc, dc_descriptor_t* descriptor,
                                        int scanMs, const std::function<bool()>& cancelled);

// Whether an advertised name belongs to the descriptor's model: the library's filter (0.9)
// narrowed by the name table, or the table alone (0.7, 0.8).
bool bleNameMatches(const libdivecomputer_t& libdc, dc_descriptor_t* descriptor,
                    const std::string& name);

// The diver's message for a library status that ended a download over a BLE stream: the
// stream answers NODEVICE once the device went away and TIMEOUT when it stopped answering.
// Empty for other statuses.
std::string bleFailureMessage(dc_status_t status);
