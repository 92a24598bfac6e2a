/*
 * Adapts a BlueZ GATT connection to the library's custom stream. connect scans for the address,
 * connects and stops discovery, then has openLink choose the data characteristics and subscribe
 * through a GattLink. The resulting BleStream becomes the userdata of the callbacks table, whose
 * slots forward to its members. Reads hand out notifications, keeping an oversize tail in m_rest
 * for the next read or poll, while writes go straight to the link. A BluezError from the link
 * becomes a dc_status_t, and the table's close ends the link and deletes the stream.
 */
#include "libdc/BleStream.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "libdc/GattVendors.h"
#include "platform/BluezClient.h"
#include "platform/BluezError.h"
#include "platform/GattLink.h"

namespace {

BleStream* self(void* userdata) { return static_cast<BleStream*>(userdata); }

// Sixteen bytes as the usual 8-4-4-4-12 lowercase hex form, with a dash ahead of bytes 4, 6, 8 and
// 10.
std::string uuidText(const uint8_t* u) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[u[i] >> 4];
        s += digits[u[i] & 15];
    }
    return s;
}

// Both NotFound and AccessDenied map to NOACCESS; kinds not listed become IO.
dc_status_t statusOf(const BluezError& e) {
    switch (e.kind()) {
        case BluezError::Kind::Lost: return DC_STATUS_NODEVICE;
        case BluezError::Kind::Timeout: return DC_STATUS_TIMEOUT;
        case BluezError::Kind::NotFound: return DC_STATUS_NOACCESS;
        case BluezError::Kind::AccessDenied: return DC_STATUS_NOACCESS;
        default: return DC_STATUS_IO;
    }
}

// Addresses are compared and keyed in upper case, so the caller's spelling does not matter.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace {

// Every slot by name; a stream has no lines, no break and nothing to configure or flush.
constexpr dc_custom_cbs_t streamCallbacks() {
    // Value-initialised, so any slot not assigned below stays null.
    dc_custom_cbs_t c{};
    // Only stored; read uses it for each later wait.
    c.set_timeout = [](void* u, int timeout) { return self(u)->setTimeout(timeout); };
    c.set_break = [](void*, unsigned int) -> dc_status_t { return DC_STATUS_UNSUPPORTED; };
    c.set_dtr = [](void*, unsigned int) -> dc_status_t { return DC_STATUS_SUCCESS; };
    c.set_rts = [](void*, unsigned int) -> dc_status_t { return DC_STATUS_SUCCESS; };
    // No modem lines: a non-null value reads 0.
    c.get_lines = [](void*, unsigned int* value) -> dc_status_t {
        if (value) *value = 0;
        return DC_STATUS_SUCCESS;
    };
    c.get_available = [](void* u, size_t* value) { return self(u)->available(value); };
    c.configure = [](void*, unsigned int, unsigned int, dc_parity_t, dc_stopbits_t,
                     dc_flowcontrol_t) -> dc_status_t { return DC_STATUS_SUCCESS; };
    c.poll = [](void* u, int timeout) { return self(u)->poll(timeout); };
    c.read = [](void* u, void* data, size_t size, size_t* actual) {
        return self(u)->read(data, size, actual);
    };
    c.write = [](void* u, const void* data, size_t size, size_t* actual) {
        return self(u)->write(data, size, actual);
    };
    c.ioctl = [](void* u, unsigned int request, void* data, size_t size) {
        return self(u)->ioctl(request, data, size);
    };
    c.flush = [](void*) -> dc_status_t { return DC_STATUS_SUCCESS; };  // writes are not buffered
    c.purge = [](void* u, dc_direction_t direction) { return self(u)->purge(direction); };
    c.sleep = [](void* u, unsigned int ms) { return self(u)->sleep(ms); };
    // After this the userdata points to freed memory, so the library must not call any slot with
    // it again.
    c.close = [](void* u) -> dc_status_t {
        self(u)->close();
        delete self(u);
        return DC_STATUS_SUCCESS;
    };
    return c;
}

}  // namespace

// Built once during static initialisation from the constexpr helper.
const dc_custom_cbs_t BleStream::callbacks = streamCallbacks();

std::string BleStream::accessCodeKey(const std::string& address) {
    return "ble_access_code " + upper(address);
}

std::unique_ptr<BleStream> BleStream::connect(const Options& options) {
    auto client = std::make_unique<BluezClient>();
    const std::string address = upper(options.address);
    // Returns a pointer into the vector it is given, valid only while that vector lives.
    auto findIn = [&](const std::vector<BluezDevice>& devices) -> const BluezDevice* {
        for (const auto& d : devices) {
            if (upper(d.address) == address) return &d;
        }
        return nullptr;
    };
    // Scanning stays on while connecting: devices with resolvable random addresses need it.
    std::vector<BluezDevice> seen = client->scan(
        options.scanMs, options.cancelled,
        [&](const std::vector<BluezDevice>& devices) { return findIn(devices) != nullptr; });
    // A cancel during the scan throws DownloadCancelled even when the device was seen.
    if (options.cancelled && options.cancelled()) throw DownloadCancelled();
    const BluezDevice* found = findIn(seen);
    if (!found) {
        throw BluezError(BluezError::Kind::NotFound,
                         "The " + options.product +
                             " was not found. Wake it up, put it in Bluetooth mode and keep it "
                             "close to this computer.");
    }
    const BluezDevice device = *found;
    LOG_INFO("BLE: connecting to %s (%s, %s address)", device.address.c_str(), device.name.c_str(),
             device.addressType.c_str());
    // Outside the try, a failed connect needs no disconnect; from here on, every failure,
    // cancellation included, disconnects before rethrowing.
    client->connect(device.path, options.cancelled, options.connectAttemptMs);
    try {
        if (options.cancelled && options.cancelled()) throw DownloadCancelled();
        // Discovery stops only once the connection exists, as the comment above requires.
        client->stopDiscovery();
        auto link = openLink(*client, device.path, options.product);
        return std::make_unique<BleStream>(std::move(client), std::move(link), device.name, options);
    } catch (...) {
        client->disconnect(device.path);
        throw;
    }
}

std::unique_ptr<GattLink> BleStream::openLink(BluezClient& client, const std::string& devicePath,
                                              const std::string& product) {
    GattChoice choice;
    const auto services = client.services(devicePath);
    // No usable service yields a Failed error carrying the diver's message.
    if (!GattChooser::choose(services, GattVendors::knowledge(), choice)) {
        throw BluezError(BluezError::Kind::Failed,
                         "The " + product +
                             " offers no data service this program can use over Bluetooth.");
    }
    LOG_INFO("BLE: service %s, write %s (%s), notify %s%s", choice.service.uuid.c_str(),
             choice.write.uuid.c_str(), choice.writeCommand ? "command" : "request",
             choice.notify.uuid.c_str(), choice.usesCredits() ? ", credits" : "");
    auto link = std::make_unique<GattLink>(client.connection(), devicePath, choice);
    // The stream is returned only once subscribed, so every read can wait on notifications.
    link->startNotify();
    return link;
}

BleStream::BleStream(std::unique_ptr<BluezClient> client, std::unique_ptr<GattLink> link,
                     std::string name, Options options)
    : m_client(std::move(client)),
      m_link(std::move(link)),
      m_name(std::move(name)),
      m_options(std::move(options)) {}

BleStream::~BleStream() { close(); }

// Closes only the link; the BlueZ client is released with the stream.
void BleStream::close() {
    if (m_link) m_link->close();
}

bool BleStream::lost() const { return m_link->lost(); }

// wait carries a GattLink::Wait; an overrun counts as an I/O error, and so does any value outside
// the enum.
dc_status_t BleStream::waitStatus(int wait) const {
    switch (static_cast<GattLink::Wait>(wait)) {
        case GattLink::Wait::Packet: return DC_STATUS_SUCCESS;
        case GattLink::Wait::Timeout: return DC_STATUS_TIMEOUT;
        case GattLink::Wait::Lost: return DC_STATUS_NODEVICE;
        case GattLink::Wait::Cancelled: return DC_STATUS_CANCELLED;
        case GattLink::Wait::Overrun: return DC_STATUS_IO;
    }
    return DC_STATUS_IO;
}

dc_status_t BleStream::setTimeout(int ms) {
    m_timeout = ms;
    return DC_STATUS_SUCCESS;
}

dc_status_t BleStream::poll(int ms) {
    // A kept tail counts as ready without waiting on the link.
    if (!m_rest.empty()) return DC_STATUS_SUCCESS;
    return waitStatus(static_cast<int>(m_link->waitReady(ms, m_options.cancelled)));
}

dc_status_t BleStream::read(void* data, size_t size, size_t* actual) {
    if (actual) *actual = 0;
    if (size == 0) return DC_STATUS_INVALIDARGS;
    std::vector<uint8_t> packet;
    if (!m_rest.empty()) {
        // The kept tail is served first; swapping leaves m_rest empty.
        packet.swap(m_rest);
    } else {
        for (;;) {
            const GattLink::Wait w = m_link->next(packet, m_timeout, m_options.cancelled);
            if (w != GattLink::Wait::Packet) return waitStatus(static_cast<int>(w));
            // An empty notification would read as end of data; wait for a real one.
            if (!packet.empty()) break;
        }
    }
    // Each read returns at most one notification: a 20-byte one read 8 bytes at a time gives 8, 8
    // and 4, with the tail waiting in m_rest between calls.
    const size_t n = std::min(size, packet.size());
    std::memcpy(data, packet.data(), n);
    if (n < packet.size()) m_rest.assign(packet.begin() + n, packet.end());
    if (actual) *actual = n;
    return DC_STATUS_SUCCESS;
}

dc_status_t BleStream::write(const void* data, size_t size, size_t* actual) {
    if (actual) *actual = 0;
    // A cancel is seen before writing; actual ends as either 0 or the full size.
    if (m_options.cancelled && m_options.cancelled()) return DC_STATUS_CANCELLED;
    try {
        m_link->write(static_cast<const uint8_t*>(data), size);
    } catch (const BluezError& e) {
        LOG_WARNING("BLE: write of %zu bytes failed: %s", size, e.what());
        return statusOf(e);
    }
    if (actual) *actual = size;
    return DC_STATUS_SUCCESS;
}

dc_status_t BleStream::available(size_t* value) {
    // The kept tail plus what the link has queued.
    if (value) *value = m_rest.size() + m_link->queuedBytes();
    return DC_STATUS_SUCCESS;
}

dc_status_t BleStream::purge(dc_direction_t direction) {
    // Only input has anything buffered, so an output purge changes nothing.
    if (direction & DC_DIRECTION_INPUT) {
        m_rest.clear();
        m_link->purge();
    }
    return DC_STATUS_SUCCESS;
}

dc_status_t BleStream::sleep(unsigned int ms) {
    // Blocks the calling thread for the full time.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return DC_STATUS_SUCCESS;
}

dc_status_t BleStream::ioctl(unsigned int request, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    const auto& secrets = m_options.secrets;
    switch (request) {
        case DC_IOCTL_BLE_GET_NAME: {
            if (!data || size == 0) return DC_STATUS_INVALIDARGS;
            // A name longer than size - 1 is truncated but still NUL-terminated, and INVALIDARGS
            // reports the truncation: a 10-character name with size 8 leaves 7 characters.
            const size_t n = std::min(m_name.size(), size - 1);
            std::memcpy(bytes, m_name.data(), n);
            bytes[n] = 0;
            return n < m_name.size() ? DC_STATUS_INVALIDARGS : DC_STATUS_SUCCESS;
        }
        case DC_IOCTL_BLE_GET_PINCODE: {
            if (!data || size == 0) return DC_STATUS_INVALIDARGS;
            if (!secrets.askPin) return DC_STATUS_UNSUPPORTED;
            const std::string pin = secrets.askPin(m_name);
            // An empty answer is taken as the diver cancelling; a PIN must fit together with its
            // NUL.
            if (pin.empty()) return DC_STATUS_CANCELLED;
            if (pin.size() >= size) return DC_STATUS_INVALIDARGS;
            std::memcpy(bytes, pin.c_str(), pin.size() + 1);
            return DC_STATUS_SUCCESS;
        }
        case DC_IOCTL_BLE_GET_ACCESSCODE: {
            if (!data || size != 16) return DC_STATUS_INVALIDARGS;
            // Zeroed first, so a missing reader, bad hex or a decoded code that is not 16 bytes
            // still succeeds with the buffer left zeroed.
            std::memset(bytes, 0, size);
            std::string code;
            if (secrets.readSecret && hex_decode(secrets.readSecret(accessCodeKey(m_options.address)), code) &&
                code.size() == 16) {
                std::memcpy(bytes, code.data(), 16);
            }
            return DC_STATUS_SUCCESS;
        }
        case DC_IOCTL_BLE_SET_ACCESSCODE: {
            if (!data || size != 16) return DC_STATUS_INVALIDARGS;
            if (!secrets.storeSecret) return DC_STATUS_UNSUPPORTED;
            // Kept as hex text under the device's accessCodeKey, the form the read case decodes.
            secrets.storeSecret(accessCodeKey(m_options.address), hex_encode(bytes, size));
            return DC_STATUS_SUCCESS;
        }
        case DC_IOCTL_BLE_CHARACTERISTIC_READ: {
            // The first 16 bytes name the characteristic and the value must fill exactly the rest,
            // so size 20 takes a 4-byte value and any other length gives DATAFORMAT.
            if (!data || size < 16) return DC_STATUS_INVALIDARGS;
            std::vector<uint8_t> value;
            try {
                value = m_link->read(uuidText(bytes));
            } catch (const BluezError& e) {
                LOG_INFO("BLE: reading %s: %s", uuidText(bytes).c_str(), e.what());
                return statusOf(e);
            }
            if (value.size() != size - 16) return DC_STATUS_DATAFORMAT;
            std::memcpy(bytes + 16, value.data(), value.size());
            return DC_STATUS_SUCCESS;
        }
        default:
            return DC_STATUS_UNSUPPORTED;
    }
}
