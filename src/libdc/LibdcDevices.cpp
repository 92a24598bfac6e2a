/*
 * Lists and opens a model's devices on the library's own transports other than serial: USB HID,
 * USB, IrDA and Bluetooth serial. libraryTransports works out which of them the loaded library can
 * serve, from its transport query and from the calls it exports. list and openUsb walk the
 * library's iterators through the each template, and open dispatches by port kind. Every failure
 * becomes an NRException for the diver: missingMessage builds it when the library lacks a
 * transport, openFailed when opening the port fails.
 */
#include "libdc/LibdcDevices.h"

#include <cstdio>
#include <memory>

#include "core/Logger.h"
#include "core/NRException.h"

namespace {

// The order in which list offers transports and missingMessage joins its lines; serial and BLE are
// not among them.
const unsigned int kTransports[] = {DC_TRANSPORT_USBHID, DC_TRANSPORT_USB, DC_TRANSPORT_IRDA,
                                    DC_TRANSPORT_BLUETOOTH};

// What the library must have been built with for a transport.
const char* builtWith(unsigned int transport) {
    switch (transport) {
        case DC_TRANSPORT_USBHID: return "hidapi (or libusb)";
        case DC_TRANSPORT_USB: return "libusb";
        case DC_TRANSPORT_IRDA: return "the Linux IrDA headers";
        case DC_TRANSPORT_BLUETOOTH: return "BlueZ's libbluetooth";
        default: return "it";
    }
}

// Library getters may return null; this maps null to an empty string so the result can be
// concatenated or tested with empty().
std::string text(const char* s) { return s ? s : ""; }

// The library's USB filters take a whole family's ids, so a model would list its siblings.
// Where the ids of the model itself are known, only they are listed.
struct UsbModel {
    const char* product;
    unsigned int vid, pid;
};
// Two products may share one id pair, as G2 and G2 TEK do; each row is matched only against its
// own product name.
const UsbModel kUsbModels[] = {
    {"EON Steel", 0x1493, 0x0030},       {"EON Core", 0x1493, 0x0033},
    {"D5", 0x1493, 0x0035},              {"EON Steel Black", 0x1493, 0x0036},
    {"G2", 0x2e6c, 0x3201},              {"G2 TEK", 0x2e6c, 0x3201},
    {"G2 Console", 0x2e6c, 0x3211},      {"G2 HUD", 0x2e6c, 0x4201},
    {"Aladin Square", 0xc251, 0x2006},
};

// False when the ids belong to another model than the product, as far as the table knows.
bool usbIdsFit(const std::string& product, unsigned int vid, unsigned int pid) {
    // known records whether the product has any row. Example: "EON Core" with ids 1493:0030
    // matches its row by name but not by ids, so the loop ends and false is returned; a product
    // with no rows returns true for any ids.
    bool known = false;
    for (const UsbModel& m : kUsbModels) {
        if (product != m.product) continue;
        known = true;
        if (m.vid == vid && m.pid == pid) return true;
    }
    return !known;
}

}  // namespace

LibdcDevices::LibdcDevices(const libdivecomputer_t& libdc_, dc_context_t* context_,
                           dc_descriptor_t* descriptor_)
    : libdc(libdc_), context(context_), descriptor(descriptor_) {}

const char* LibdcDevices::transportName(unsigned int transport) {
    switch (transport) {
        case DC_TRANSPORT_SERIAL: return "a serial cable";
        case DC_TRANSPORT_USB: return "USB";
        case DC_TRANSPORT_USBHID: return "USB HID";
        case DC_TRANSPORT_IRDA: return "IrDA";
        case DC_TRANSPORT_BLUETOOTH: return "Bluetooth serial";
        case DC_TRANSPORT_BLE: return "Bluetooth Low Energy";
        default: return "an unknown transport";
    }
}

// A short place for messages: USB ids as four hex digits each, so vid 0x1493 with pid 0x33 gives
// "USB 1493:0033"; serial ports fall back to their path.
std::string LibdcDevices::where(const DevicePort& port) {
    char out[64];
    switch (port.kind()) {
        case DevicePort::Kind::Usb:
        case DevicePort::Kind::UsbHid:
            std::snprintf(out, sizeof out, "USB %04x:%04x", port.vid(), port.pid());
            return out;
        case DevicePort::Kind::Irda:
            std::snprintf(out, sizeof out, "IrDA 0x%08llx", port.address());
            return out;
        case DevicePort::Kind::Bluetooth: return "Bluetooth " + port.addressText();
        case DevicePort::Kind::Ble: return "Bluetooth LE " + port.addressText();
        case DevicePort::Kind::Serial: break;
    }
    return port.path();
}

std::string LibdcDevices::product() const { return text(libdc.dc_descriptor_get_product(descriptor)); }

// A descriptor without a vendor gives the bare product, with no leading space.
std::string LibdcDevices::model() const {
    std::string vendor = text(libdc.dc_descriptor_get_vendor(descriptor));
    return vendor.empty() ? product() : vendor + " " + product();
}

unsigned int LibdcDevices::libraryTransports() const {
    // Without the query every transport whose calls are exported counts; a transport left out
    // of the build still answers UNSUPPORTED when used.
    unsigned int have = libdc.dc_context_get_transports ? libdc.dc_context_get_transports(context)
                                                        : ~0u;
    // Each block clears a transport when any call needed to list or open its devices is missing
    // from the table, because each and open call through those pointers without checking them.
    if (!libdc.dc_usbhid_iterator_new || !libdc.dc_usbhid_device_get_vid ||
        !libdc.dc_usbhid_device_get_pid || !libdc.dc_usbhid_device_free || !libdc.dc_usbhid_open)
        have &= ~static_cast<unsigned int>(DC_TRANSPORT_USBHID);
    if (!libdc.dc_usb_iterator_new || !libdc.dc_usb_device_get_vid || !libdc.dc_usb_device_get_pid ||
        !libdc.dc_usb_device_free || !libdc.dc_usb_open)
        have &= ~static_cast<unsigned int>(DC_TRANSPORT_USB);
    if (!libdc.dc_irda_iterator_new || !libdc.dc_irda_device_get_address ||
        !libdc.dc_irda_device_get_name || !libdc.dc_irda_device_free || !libdc.dc_irda_open)
        have &= ~static_cast<unsigned int>(DC_TRANSPORT_IRDA);
    if (!libdc.dc_bluetooth_iterator_new || !libdc.dc_bluetooth_device_get_address ||
        !libdc.dc_bluetooth_device_get_name || !libdc.dc_bluetooth_device_free ||
        !libdc.dc_bluetooth_open)
        have &= ~static_cast<unsigned int>(DC_TRANSPORT_BLUETOOTH);
    return have;
}

// The transports the model uses and LIBRARY_TRANSPORTS includes, but this build cannot serve.
// Example: a model offering USB HID, on a library whose table lacks the USB HID calls, yields the
// USB HID bit.
unsigned int LibdcDevices::missingTransports() const {
    return libdc.dc_descriptor_get_transports(descriptor) & LIBRARY_TRANSPORTS & ~libraryTransports();
}

std::string LibdcDevices::missingMessage(unsigned int transport) const {
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u", libdc.version.major, libdc.version.minor,
                  libdc.version.micro);
    return std::string("The libdivecomputer library in use (") + version + ") was built without " +
           transportName(transport) + " support, which the " + model() +
           " needs. Install a libdivecomputer built with " + builtWith(transport) +
           ", or point the setting LIBDC_PATH to one.";
}

// One message per missing transport, in kTransports order, joined by newlines; empty when nothing
// is missing.
std::string LibdcDevices::missingMessage() const {
    std::string out;
    const unsigned int missing = missingTransports();
    for (unsigned int t : kTransports) {
        if (!(missing & t)) continue;
        if (!out.empty()) out += "\n";
        out += missingMessage(t);
    }
    return out;
}

// Calls visit(device) for each of the model's devices on the transport until it returns true;
// every device is freed after its visit. A transport the library lacks throws its message.
template <typename Visit>
void LibdcDevices::each(unsigned int transport, Visit visit) const {
    dc_transport_iterator_new_fn start = nullptr;
    void (*release)(void*) = nullptr;
    switch (transport) {
        case DC_TRANSPORT_USBHID:
            start = libdc.dc_usbhid_iterator_new;
            release = reinterpret_cast<void (*)(void*)>(libdc.dc_usbhid_device_free);
            break;
        case DC_TRANSPORT_USB:
            start = libdc.dc_usb_iterator_new;
            release = reinterpret_cast<void (*)(void*)>(libdc.dc_usb_device_free);
            break;
        case DC_TRANSPORT_IRDA:
            start = libdc.dc_irda_iterator_new;
            release = reinterpret_cast<void (*)(void*)>(libdc.dc_irda_device_free);
            break;
        default:
            start = libdc.dc_bluetooth_iterator_new;
            release = reinterpret_cast<void (*)(void*)>(libdc.dc_bluetooth_device_free);
            break;
    }
    dc_iterator_t* made = nullptr;
    dc_status_t rc = start(&made, context, descriptor);
    // UNSUPPORTED means the library was built without the transport, so the diver gets the build
    // advice rather than a generic listing error.
    if (rc == DC_STATUS_UNSUPPORTED)
        throw NRException(missingMessage(transport));
    if (rc != DC_STATUS_SUCCESS) {
        LOG_WARNING("Listing the %s devices failed: %s", transportName(transport), errmsg(rc));
        NR_THROW("The %s devices could not be listed (%s).", transportName(transport), errmsg(rc));
    }
    // The iterator is owned from here on, so it is freed even when visit throws.
    const LibdcPtr<dc_iterator_t> iterator = libdcOwn(libdc, made);
    void* next = nullptr;
    bool done = false;
    // Stops once visit returns true or the iterator answers anything but SUCCESS. Each device is
    // released at the end of its own pass, right after visit, so visit must not keep the pointer.
    while (!done && (rc = libdc.dc_iterator_next(iterator.get(), &next)) == DC_STATUS_SUCCESS) {
        const std::unique_ptr<void, void (*)(void*)> device(next, release);
        done = visit(device.get());
    }
    // DONE is the normal end; any other status is only logged, and whatever visit already recorded
    // stands.
    if (!done && rc != DC_STATUS_DONE)
        LOG_WARNING("Listing the %s devices stopped: %s", transportName(transport), errmsg(rc));
}

std::vector<FoundDevice> LibdcDevices::list() const {
    std::vector<FoundDevice> found;
    // Transports outside usable are skipped without a message; missingMessage is left to explain
    // those the library lacks.
    const unsigned int usable =
        libdc.dc_descriptor_get_transports(descriptor) & LIBRARY_TRANSPORTS & libraryTransports();
    for (unsigned int t : kTransports) {
        if (!(usable & t)) continue;
        // Only NRException is caught per transport; any other exception leaves list.
        try {
            each(t, [&](void* device) {
                DevicePort port;
                std::string name;
                switch (t) {
                    case DC_TRANSPORT_USBHID: {
                        auto* d = static_cast<dc_usbhid_device_t*>(device);
                        port = DevicePort::usb(DevicePort::Kind::UsbHid, libdc.dc_usbhid_device_get_vid(d),
                                               libdc.dc_usbhid_device_get_pid(d));
                        break;
                    }
                    case DC_TRANSPORT_USB: {
                        auto* d = static_cast<dc_usb_device_t*>(device);
                        port = DevicePort::usb(DevicePort::Kind::Usb, libdc.dc_usb_device_get_vid(d),
                                               libdc.dc_usb_device_get_pid(d));
                        break;
                    }
                    case DC_TRANSPORT_IRDA: {
                        auto* d = static_cast<dc_irda_device_t*>(device);
                        port = DevicePort::irda(libdc.dc_irda_device_get_address(d));
                        name = text(libdc.dc_irda_device_get_name(d));
                        break;
                    }
                    default: {
                        auto* d = static_cast<dc_bluetooth_device_t*>(device);
                        port = DevicePort::bluetooth(DevicePort::Kind::Bluetooth,
                                                     libdc.dc_bluetooth_device_get_address(d));
                        name = text(libdc.dc_bluetooth_device_get_name(d));
                        break;
                    }
                }
                // The library's USB filters return the whole family, so ids the table assigns to
                // another model are dropped; IrDA and Bluetooth devices are kept as the library
                // lists them.
                const bool usb = t == DC_TRANSPORT_USBHID || t == DC_TRANSPORT_USB;
                if (usb && !usbIdsFit(product(), port.vid(), port.pid())) {
                    LOG_DEBUG("USB %04x:%04x is not a %s", port.vid(), port.pid(), product().c_str());
                    return false;
                }
                // USB devices carry no name, so they, and IrDA or Bluetooth devices without one,
                // take the product as their label, e.g. "EON Core (USB 1493:0033)".
                if (name.empty()) name = product();
                found.push_back({port.str(), name + " (" + where(port) + ")"});
                // Returning false asks each for the next device, so every device is visited.
                return false;
            });
        } catch (const NRException& e) {
            // One transport failing leaves the others' devices to pick from.
            LOG_WARNING("%s", e.what());
        }
    }
    return found;
}

LibdcPtr<dc_iostream_t> LibdcDevices::open(const DevicePort& port) const {
    const unsigned int transport = port.transport();
    // Checked before the switch, so a missing transport gives the build advice rather than an
    // opening error.
    if (!(libraryTransports() & transport)) NR_THROW("%s", missingMessage(transport).c_str());
    dc_iostream_t* stream = nullptr;
    dc_status_t rc = DC_STATUS_SUCCESS;
    switch (port.kind()) {
        case DevicePort::Kind::Usb:
        case DevicePort::Kind::UsbHid:
            // A USB port holds only ids, so openUsb has to list the devices to find one it can
            // open.
            return openUsb(port);
        case DevicePort::Kind::Irda:
            // The library's own tool and other applications use the first service point.
            rc = libdc.dc_irda_open(&stream, context, static_cast<unsigned int>(port.address()), 1);
            break;
        case DevicePort::Kind::Bluetooth:
            // Channel 0: the library looks the serial port channel up over SDP.
            rc = libdc.dc_bluetooth_open(&stream, context, port.address(), 0);
            break;
        // Serial and BLE ports have no branch here and are refused.
        default:
            NR_THROW("%s is not a port of the library's transports", port.str().c_str());
    }
    // openFailed throws in every case, so the stream is owned only after a success.
    if (rc != DC_STATUS_SUCCESS) openFailed(port, rc);
    return libdcOwn(libdc, stream);
}

LibdcPtr<dc_iostream_t> LibdcDevices::openUsb(const DevicePort& port) const {
    const bool hid = port.kind() == DevicePort::Kind::UsbHid;
    dc_iostream_t* stream = nullptr;
    dc_status_t rc = DC_STATUS_SUCCESS;
    bool seen = false;
    // The first device whose ids equal the port's is opened and ends the walk; with two identical
    // devices plugged in, the one the library lists first is used.
    each(port.transport(), [&](void* device) {
        unsigned int vid, pid;
        if (hid) {
            auto* d = static_cast<dc_usbhid_device_t*>(device);
            vid = libdc.dc_usbhid_device_get_vid(d);
            pid = libdc.dc_usbhid_device_get_pid(d);
        } else {
            auto* d = static_cast<dc_usb_device_t*>(device);
            vid = libdc.dc_usb_device_get_vid(d);
            pid = libdc.dc_usb_device_get_pid(d);
        }
        if (vid != port.vid() || pid != port.pid()) return false;
        seen = true;
        rc = hid ? libdc.dc_usbhid_open(&stream, context, static_cast<dc_usbhid_device_t*>(device))
                 : libdc.dc_usb_open(&stream, context, static_cast<dc_usb_device_t*>(device));
        return true;
    });
    // A walk with no matching ids is reported as unplugged; a match whose open failed goes to
    // openFailed instead.
    if (!seen) {
        LOG_WARNING("No %s device %04x:%04x for the %s", transportName(port.transport()), port.vid(),
                    port.pid(), model().c_str());
        NR_THROW("The %s (%s) is not connected. Plug it in and try again.", product().c_str(),
                 where(port).c_str());
    }
    if (rc != DC_STATUS_SUCCESS) openFailed(port, rc);
    return libdcOwn(libdc, stream);
}

// Every branch throws, and the status picks the advice: NOACCESS on USB points to the udev rule
// and replugging, on Bluetooth also to pairing; NODEVICE on IrDA asks for the infrared port to be
// switched on.
void LibdcDevices::openFailed(const DevicePort& port, dc_status_t status) const {
    LOG_WARNING("Opening %s failed: %s", port.str().c_str(), errmsg(status));
    const std::string what = product() + " (" + where(port) + ")";
    const bool usb = port.kind() == DevicePort::Kind::Usb || port.kind() == DevicePort::Kind::UsbHid;
    const bool bluetooth = port.kind() == DevicePort::Kind::Bluetooth;
    switch (status) {
        case DC_STATUS_UNSUPPORTED:
            NR_THROW("%s", missingMessage(port.transport()).c_str());
        case DC_STATUS_NOACCESS:
            if (usb)
                NR_THROW("The system refused access to the %s. The agent's package installs a "
                         "udev rule that gives you access to dive computers: unplug the computer, "
                         "plug it in again and retry. If it still fails, close any other program "
                         "using it.",
                         what.c_str());
            NR_THROW("The system refused access to the %s. Close any other program using it%s "
                     "and try again.",
                     what.c_str(), bluetooth ? ", check that it is paired with this computer," : "");
        case DC_STATUS_NODEVICE:
            if (usb)
                NR_THROW("The %s is not connected. Plug it in and try again.", what.c_str());
            NR_THROW("The %s was not found. Switch its %s on, bring it close and try again.",
                     what.c_str(), bluetooth ? "Bluetooth" : "infrared port");
        case DC_STATUS_TIMEOUT:
            NR_THROW("The %s did not answer. Check that it is switched on and ready to transfer, "
                     "then try again.",
                     what.c_str());
        default:
            NR_THROW("The %s could not be opened (%s).", what.c_str(), errmsg(status));
    }
}
