#pragma once
#include <string>
#include <vector>

#include "computers/DevicePort.h"
#include "computers/FoundDevice.h"
#include "libdc/LibdcDeleter.h"
#include "libdc/LibdcLibrary.h"

// The devices of one model on the transports the library drives itself (USB HID, USB, IrDA and
// Bluetooth serial), and what the loaded library lacks of them. Serial ports are listed by the
// factory and Bluetooth LE devices by our own scan.
class LibdcDevices {
public:
    static constexpr unsigned int LIBRARY_TRANSPORTS =
        DC_TRANSPORT_USB | DC_TRANSPORT_USBHID | DC_TRANSPORT_IRDA | DC_TRANSPORT_BLUETOOTH;

    // Borrows the bound library, its context and the model's descriptor.
    LibdcDevices(const libdivecomputer_t& libdc, dc_context_t* context, dc_descriptor_t* descriptor);

    // The transports the loaded library was built with, as its bits.
    unsigned int libraryTransports() const;
    // The model's library transports that the loaded library lacks.
    unsigned int missingTransports() const;
    // Why a transport of the model cannot be used with this library, for the diver.
    std::string missingMessage(unsigned int transport) const;
    // One such message per missing transport; empty when nothing is missing.
    std::string missingMessage() const;

    // The model's devices present on the library's transports, each as a port and a label.
    std::vector<FoundDevice> list() const;

    // Opens the stream of a port on one of the library's transports. Throws NRException with a
    // message for the diver (not connected, no permission, transport missing, ...).
    LibdcPtr<dc_iostream_t> open(const DevicePort& port) const;

    // "USB HID", "IrDA", "Bluetooth serial", ...
    static const char* transportName(unsigned int transport);
    // "USB 1493:0030", "IrDA 0x1234abcd", "Bluetooth 00:80:25:4A:0B:1C"
    static std::string where(const DevicePort& port);

private:
    std::string model() const;     // "vendor product"
    std::string product() const;
    template <typename Visit>
    void each(unsigned int transport, Visit visit) const;
    LibdcPtr<dc_iostream_t> openUsb(const DevicePort& port) const;
    [[noreturn]] void openFailed(const DevicePort& port, dc_status_t status) const;

    const libdivecomputer_t& libdc;
    dc_context_t* context;
    dc_descriptor_t* descriptor;
};
