/*
 * Downloads dives or a memory dump from a dive computer through the libdivecomputer functions held
 * in libdc, and turns what comes back into an XML dive document or a hex string. The constructor
 * finds the descriptor whose vendor and product match the requested type, then creates the library
 * context. _get_all_dives and _dump run dowork, which opens the port's stream and the device,
 * registers the event and cancel callbacks, and downloads. Each dive arrives in dive_cb, which
 * writes a DIVE element into the string that output points at; doparse then fills it from a parser
 * and the sample callbacks. The C callbacks catch every exception and record it on the driver or
 * in the sample data, so it is rethrown only after the library call returns. A file-wide mutex
 * guards the status that the download writes and get_status reads.
 */
#include "libdc/ComputerLibdc.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "computers/DevicePort.h"
#include "computers/DiveDocument.h"
#include "core/Encoding.h"
#include "core/Logger.h"
#include "libdc/BleStream.h"
#include "libdc/LibdcBle.h"
#include "libdc/LibdcDevices.h"

// Cache for support(): built on its first call and returned as it is on every later call.
ComputerSupportList* ComputerLibdc::support_list = nullptr;

namespace {

// Guards the status between the download's thread and the pollers.
std::mutex m;

// Names used only in debug logs, looked up by sample kind; sample_cb indexes this table only for
// kinds 0 to 13, its fourteen entries.
const char* const sampleNames[] = {
    "DC_SAMPLE_TIME",     "DC_SAMPLE_DEPTH",   "DC_SAMPLE_PRESSURE", "DC_SAMPLE_TEMPERATURE",
    "DC_SAMPLE_EVENT",    "DC_SAMPLE_RBT",     "DC_SAMPLE_HEARTBEAT", "DC_SAMPLE_BEARING",
    "DC_SAMPLE_VENDOR",   "DC_SAMPLE_SETPOINT", "DC_SAMPLE_PPO2",    "DC_SAMPLE_CNS",
    "DC_SAMPLE_DECO",     "DC_SAMPLE_GASMIX",
};

// Labels written as the text of each ALARM element, looked up by the event's type through nameOf,
// so a type past the last entry reads "unknown".
const char* const eventNames[] = {
    "none",        "DECO",       "rbt",         "ASCENT",
    "CEILING",     "workload",   "transmitter", "violation",
    "bookmark",    "surface",    "safety stop", "gaschange",
    "safety stop (voluntary)",   "safety stop (mandatory)",
    "deepstop",    "ceiling (safety stop)",     "unknown",
    "divetime",    "maxdepth",   "OLF",         "PO2",
    "airtime",     "rgbm",       "heading",     "tissue level warning",
    "gaschange2",
};

// Looked up by the deco sample's type: type 2 reads "deep", and type 4 or more reads "unknown".
const char* const decoNames[] = {"ndl", "deco", "deep", "safety"};

// The array is taken by reference, so N is its real length and the bound check follows the table's
// size.
template <size_t N>
const char* nameOf(const char* const (&names)[N], unsigned int index) {
    return index < N ? names[index] : "unknown";
}

// Joins the names of the set bits in the order listed, with " or " between them: serial and BLE
// bits give "a serial cable or Bluetooth Low Energy", and a mask with none of these bits gives "an
// unknown transport".
std::string transportNames(unsigned int transports) {
    static const std::pair<unsigned int, const char*> names[] = {
        {DC_TRANSPORT_SERIAL, "a serial cable"},
        {DC_TRANSPORT_USB, "USB"},
        {DC_TRANSPORT_USBHID, "USB HID"},
        {DC_TRANSPORT_IRDA, "IrDA"},
        {DC_TRANSPORT_BLUETOOTH, "Bluetooth serial"},
        {DC_TRANSPORT_BLE, "Bluetooth Low Energy"},
    };
    std::string out;
    for (const auto& n : names) {
        if (!(transports & n.first)) continue;
        if (!out.empty()) out += " or ";
        out += n.second;
    }
    return out.empty() ? "an unknown transport" : out;
}

// Compares whole strings ignoring case, so "p1" equals "P1" but not "P10".
bool equalsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

// The library's callbacks. Nothing may be thrown through the library's frames: an error is
// recorded on the driver, the library is told to stop, and the error is raised again once the
// library call has returned.
extern "C" {

// Once any callback has failed, each later dive gets 0, which asks the library to end its dive
// loop instead of handing over more dives.
static int libdc_dive_callback(const unsigned char* data, unsigned int size,
                               const unsigned char* fingerprint, unsigned int fsize, void* userdata) {
    auto* self = static_cast<ComputerLibdc*>(userdata);
    if (self->hasCallbackError()) return 0;
    try {
        return self->dive_cb(data, size, fingerprint, fsize);
    } catch (...) {
        self->recordCallbackError(std::current_exception());
        return 0;
    }
}

// The event callback returns nothing, so a failure can only be recorded; cancel_cb then reports it
// to the library at its next cancel check.
static void libdc_event_callback(dc_device_t*, dc_event_type_t kind, const void* data,
                                 void* userdata) {
    auto* self = static_cast<ComputerLibdc*>(userdata);
    try {
        self->event_cb(kind, data);
    } catch (...) {
        self->recordCallbackError(std::current_exception());
    }
}

// The library polls this; a nonzero answer asks it to stop.
static int libdc_cancel_callback(void* userdata) {
    return static_cast<ComputerLibdc*>(userdata)->cancel_cb();
}

// Converts the older by-value sample union to the newer layout, so one sample_cb serves both
// library versions.
static void libdc_sample_callback_v7(dc_sample_type_t kind, dc_sample_value_v7_t value,
                                     void* userdata) {
    // The older union is the first 16 bytes of the newer one, except the ppO2 value.
    dc_sample_value_v9_t v;
    // Zeroing first leaves any bytes beyond the older union at zero in the copy.
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, &value, sizeof value);
    // The older library gives ppO2 as a bare number, so it is moved into the newer struct and
    // reported as sensor 0.
    if (kind == DC_SAMPLE_PPO2) {
        v.ppo2.sensor = 0;
        v.ppo2.value = value.ppo2;
    }
    sample_cb(kind, v, *static_cast<sample_cb_data*>(userdata));
}

static void libdc_sample_callback_v9(dc_sample_type_t kind, const dc_sample_value_v9_t* value,
                                     void* userdata) {
    auto& data = *static_cast<sample_cb_data*>(userdata);
    // A null value is dropped without a sample being written.
    if (!value) return;
    if (kind != DC_SAMPLE_TIME) {
        sample_cb(kind, *value, data);
        return;
    }
    // Only the time sample is copied and rescaled; 90500 becomes 90 because the division
    // truncates.
    dc_sample_value_v9_t v = *value;
    v.time = value->time / 1000;  // the document keeps seconds
    sample_cb(kind, v, data);
}

}  // extern "C"

namespace {

// A vendor sample is only logged, as hex.
void logVendorSample(const dc_sample_value_v9_t& value) {
    // A positive size with no data would make hex_encode read nothing valid, so the sample fails
    // instead; sample_cb stores that failure for the dive.
    if (value.vendor.size > 0 && !value.vendor.data)
        throw NRException(
            DiveDocument::format("vendor sample of %u bytes without its data", value.vendor.size));
    // The hex of the payload follows the size attribute directly, with no separator.
    std::string line =
        DiveDocument::format("vendor type=\"%u\" size=\"%u\"", value.vendor.type, value.vendor.size);
    line += hex_encode(static_cast<const unsigned char*>(value.vendor.data), value.vendor.size);
    LOG_INFO("%s", line.c_str());
}

// Appends the sample's element to the dive's and keeps its longest time and lowest temperature.
void appendSample(dc_sample_type_t kind, const dc_sample_value_v9_t& value, sample_cb_data& data) {
    std::string& text = data.text;
    switch (kind) {
        case DC_SAMPLE_TIME:
            // Times are written with at least two digits, so 5 becomes "05"; max_time ends as the
            // largest time seen, which parseSamples writes as the dive's DURATION.
            DiveDocument::append(text, "<t>%02u</t>", value.time);
            if (value.time > data.max_time) data.max_time = value.time;
            break;
        case DC_SAMPLE_DEPTH:
            DiveDocument::append(text, "<d>%.2f</d>", value.depth);
            break;
        case DC_SAMPLE_PRESSURE:
            DiveDocument::append(text, "<pressure tank=\"%u\">%.2f</pressure>", value.pressure.tank,
                                 value.pressure.value);
            break;
        case DC_SAMPLE_TEMPERATURE:
            DiveDocument::append(text, "<temperature>%.2f</temperature>", value.temperature);
            // min_temperature ends as the lowest temperature seen, which parseSamples writes as
            // the dive's TEMPERATURE.
            if (value.temperature < data.min_temperature) data.min_temperature = value.temperature;
            break;
        case DC_SAMPLE_EVENT:
            // The numeric fields go in the attributes, and the event's label from eventNames goes
            // in the element's text.
            DiveDocument::append(text, "<ALARM type=\"%u\" time=\"%u\" flags=\"%u\" value=\"%u\">%s</ALARM>",
                                 value.event.type, value.event.time, value.event.flags,
                                 value.event.value, nameOf(eventNames, value.event.type));
            break;
        case DC_SAMPLE_RBT:
            DiveDocument::append(text, "<rbt>%u</rbt>", value.rbt);
            break;
        case DC_SAMPLE_HEARTBEAT:
            DiveDocument::append(text, "<heartbeat>%u</heartbeat>", value.heartbeat);
            break;
        case DC_SAMPLE_BEARING:
            DiveDocument::append(text, "<bearing>%u</bearing>", value.bearing);
            break;
        case DC_SAMPLE_VENDOR:
            // A vendor sample adds nothing to the document; a size without data throws here and
            // stops the rest of this dive's samples.
            logVendorSample(value);
            break;
        case DC_SAMPLE_SETPOINT:
            DiveDocument::append(text, "<setpoint>%.2f</setpoint>", value.setpoint);
            break;
        case DC_SAMPLE_PPO2:
            DiveDocument::append(text, "<ppo2>%.2f</ppo2>", value.ppo2.value);
            break;
        case DC_SAMPLE_CNS:
            DiveDocument::append(text, "<cns>%.2f</cns>", value.cns);
            break;
        case DC_SAMPLE_DECO:
            DiveDocument::append(text, "<deco time=\"%u\" depth=\"%.2f\">%s</deco>", value.deco.time,
                                 value.deco.depth, nameOf(decoNames, value.deco.type));
            break;
        // Unknown kinds are logged and skipped, so a sample kind not handled here does not fail
        // the dive.
        default:
            LOG_WARNING("Received an element of unknown type '%d'", kind);
            break;
    }
}

}  // namespace

// Both version adapters call this with the dive's accumulator; any failure is kept in data.error,
// and parseSamples rethrows it once the library's sample loop has returned.
void sample_cb(dc_sample_type_t kind, const dc_sample_value_v9_t& value, sample_cb_data& data) {
    if (data.error) return;  // the library cannot be stopped from here; ignore the rest
    try {
        try {
            // Only kinds 0 to 13 are looked up in sampleNames; any other kind is logged by its
            // number.
            if (kind >= 0 && kind < 14)
                LOG_DEBUG("Parsing element of type %s", sampleNames[kind]);
            else
                LOG_DEBUG("Parsing element of type %d", kind);
            appendSample(kind, value, data);
        } catch (const std::exception& e) {
            NR_THROW("Error in sample_cb : %s", e.what());
        } catch (...) {
            NR_THROW("Error in sample_cb");
        }
    } catch (...) {
        data.error = std::current_exception();
    }
}

// The type must be "LDC " followed by a vendor and product, or by a product alone; "LDC Ven P1"
// searches for "Ven P1".
ComputerLibdc::ComputerLibdc(const std::string& type, const std::string& port_) {
    LOG_INFO("Creating ComputerLibdc");
    // The library compares the fingerprints; a dive it does not deliver is not seen here.
    decides_match = false;
    status = ComputerStatus(-1, -1, 0, 0);
    LOG_DEBUG("Opening LibDiveComputer");
    // A constructor that fails runs no destructor of its own, but its members' do: what was
    // taken so far goes with them.
    library = LibdcLibrary(libdc);
    LOG_DEBUG("Trying to load backend for the asked computer");
    if (type.compare(0, 4, "LDC ") != 0) NR_THROW("You are not asking for a LDC device");
    // search returns success with an empty descriptor when nothing matches, hence the separate
    // check below.
    dc_status_t rc = search(type.substr(4));
    if (rc != DC_STATUS_SUCCESS) NR_THROW("Error searching for device : %s", errmsg(rc));
    if (!descriptor) NR_THROW("No matching device found.");
    dc_context_t* made = nullptr;
    // The context is made only once a descriptor was found; context takes the raw pointer over
    // through libdcOwn.
    rc = libdc.dc_context_new(&made);
    if (rc != DC_STATUS_SUCCESS) NR_THROW("Error allocating context : %s", errmsg(rc));
    context = libdcOwn(libdc, made);
    LOG_DEBUG("Setting up logger for libdivecomputer");
    // The library's log level follows the program's, and its messages go through logger_proxy.
    libdc.dc_context_set_loglevel(context.get(), libraryLogLevel(Logger::logLevel));
    libdc.dc_context_set_logfunc(context.get(), logger_proxy, nullptr);
    LOG_INFO("Using type %s on %s", type.c_str(), port_.c_str());
    port = port_;
}

ComputerLibdc::~ComputerLibdc() = default;

// Walks every descriptor the library knows and keeps the first one whose product, or vendor plus
// product, matches name.
dc_status_t ComputerLibdc::search(const std::string& name) {
    dc_iterator_t* made = nullptr;
    dc_status_t rc = libdc.dc_descriptor_iterator(&made);
    if (rc != DC_STATUS_SUCCESS) {
        LOG_WARNING("Error creating the device descriptor iterator.");
        return rc;
    }
    const LibdcPtr<dc_iterator_t> iterator = libdcOwn(libdc, made);
    LibdcPtr<dc_descriptor_t> match;
    dc_descriptor_t* next = nullptr;
    // Each descriptor is held by candidate for one pass only, so a descriptor that does not match
    // is released before the next is fetched.
    while ((rc = libdc.dc_iterator_next(iterator.get(), &next)) == DC_STATUS_SUCCESS) {
        LibdcPtr<dc_descriptor_t> candidate = libdcOwn(libdc, next);
        const char* vendor = libdc.dc_descriptor_get_vendor(candidate.get());
        const char* product = libdc.dc_descriptor_get_product(candidate.get());
        // Null names become empty strings, so strlen and the comparisons below always have a
        // string to work on.
        if (!vendor) vendor = "";
        if (!product) product = "";
        size_t vlen = std::strlen(vendor);
        // With vendor "Ven" (length 3) and name "ven p1", the first three characters match
        // ignoring case, name[3] is a space, and "p1" equals the product "P1".
        bool byVendorAndProduct = name.size() > vlen &&
                                  strncasecmp(name.c_str(), vendor, vlen) == 0 && name[vlen] == ' ' &&
                                  equalsIgnoringCase(name.c_str() + vlen + 1, product);
        // Otherwise the whole name may be the product alone; the first descriptor matching either
        // way ends the loop.
        if (byVendorAndProduct || equalsIgnoringCase(name.c_str(), product)) {
            match = std::move(candidate);
            break;
        }
    }
    // DC_STATUS_DONE is the normal end of the list; any other failure returns before descriptor is
    // touched.
    if (rc != DC_STATUS_SUCCESS && rc != DC_STATUS_DONE) {
        LOG_WARNING("Error iterating the device descriptors.");
        return rc;
    }
    // With no match, descriptor becomes empty and success is still returned; the constructor
    // reports that case.
    descriptor = std::move(match);
    return DC_STATUS_SUCCESS;
}

// Returns a copy taken under m, so a poller never sees a status half written by the download.
ComputerStatus ComputerLibdc::get_status() {
    std::lock_guard<std::mutex> lock(m);
    return status;
}

// Takes m because pollers read status from another thread.
void ComputerLibdc::setState(int32_t state) {
    std::lock_guard<std::mutex> lock(m);
    status.state = state;
}

// Only the first error is kept, since that is the one that stopped the library; later errors from
// the same download are dropped.
void ComputerLibdc::recordCallbackError(std::exception_ptr error) {
    if (!callbackError) callbackError = error;
}

// A recorded callback error also answers yes, so the library stops at its next check as if
// cancelled.
int ComputerLibdc::cancel_cb() { return cancel_requested() || callbackError ? 1 : 0; }

int ComputerLibdc::_get_all_dives(std::string& xml) {
    // A cancel asked for before this point stays asked for: the library stops at its first check.
    callbackError = nullptr;
    LOG_INFO("Using backend on %s", port.c_str());
    // start is where this download's output begins, kept for cutting back a failed first attempt.
    const size_t start = xml.size();
    try {
        // State 1 is set while working, and 2 on both the success path and the exception path.
        setState(1);
        try {
            dowork(&xml, nullptr);
        } catch (const DownloadCancelled&) {
            throw;
        } catch (const std::exception& e) {
            // The computer said it is another model of the family: read it as that model.
            if (!takeModelRead()) throw;
            LOG_INFO("Reading the computer again as the model it said it is (%s)", e.what());
            // The partial document of the first attempt is cut back to what xml held on entry
            // before the second read appends again.
            xml.resize(start);
            callbackError = nullptr;
            // This second read sits outside the inner try, so its failure is not retried and goes
            // to the outer handler.
            dowork(&xml, nullptr);
        }
        setState(2);
        return 0;
    } catch (...) {
        LOG_INFO("Caught Exception in _get_all_dives");
        setState(2);
        throw;
    }
}

// Same status handling as _get_all_dives, but with no retry as another model.
int ComputerLibdc::_dump(std::string& dump) {
    callbackError = nullptr;
    LOG_INFO("Using backend on %s", port.c_str());
    try {
        setState(1);
        dowork(nullptr, &dump);
        setState(2);
        return 0;
    } catch (...) {
        LOG_INFO("Caught Exception in _dump");
        setState(2);
        throw;
    }
}

// The device is released before the stream it was opened on.
void ComputerLibdc::closeDevice() {
    device.reset();
    stream.reset();
}

// Opens the stream for the transport that port names, after checking that the chosen computer can
// use that transport at all.
void ComputerLibdc::openStream(const std::string& vendor, const std::string& product) {
    const DevicePort where = DevicePort::parse(port);
    const unsigned int transports = libdc.dc_descriptor_get_transports(descriptor.get());
    // The descriptor's transports are a bit mask; the port's single transport must be one of its
    // bits, or the message names the transports the computer does use.
    if (!(transports & where.transport()))
        NR_THROW("The %s %s does not connect over %s; it connects over %s.", vendor.c_str(),
                 product.c_str(), LibdcDevices::transportName(where.transport()),
                 transportNames(transports).c_str());
    switch (where.kind()) {
        case DevicePort::Kind::Serial: {
            dc_iostream_t* made = nullptr;
            // A serial port is opened by the port string itself.
            dc_status_t rc = libdc.dc_serial_open(&made, context.get(), port.c_str());
            if (rc != DC_STATUS_SUCCESS) {
                LOG_WARNING("Error opening device.");
                NR_THROW("Error opening device - Error code : %s", errmsg(rc));
            }
            stream = libdcOwn(libdc, made);
            return;
        }
        case DevicePort::Kind::Ble: {
            // dc_custom_open is a function the loaded library may lack, and the BLE stream is
            // built on it.
            if (!libdc.dc_custom_open)
                NR_THROW("The libdivecomputer library in use cannot take a Bluetooth Low Energy "
                         "connection from this program (dc_custom_open is missing).");
            BleOpenRequest request;
            request.address = where.addressText();
            request.product = product;
            request.secrets = &device_secrets();
            // The BLE open receives this lambda so it can poll the driver's cancel flag.
            request.cancelled = [this] { return cancel_requested(); };
            stream = libdcOwn(libdc, openBleStream(libdc, context.get(), request));
            return;
        }
        default:
            // Any other kind of port is opened through LibdcDevices for this descriptor.
            stream = LibdcDevices(libdc, context.get(), descriptor.get()).open(where);
            return;
    }
}

// Opens the device, registers the callbacks, then downloads the dump and the dives on the same
// open device, the dump first when both are asked for.
void ComputerLibdc::dowork(std::string* xml, std::string* dump) {
    LOG_INFO("Starting dowork");
    openDevice();
    // From here on every way out closes the device, then the port, exactly once.
    struct Closer {
        ComputerLibdc* self;
        ~Closer() { self->closeDevice(); }
    } closer{this};
    registerHandlers();
    if (dump) downloadDump(*dump);
    if (xml) downloadDives(*xml);
    LOG_INFO("Closing the device.");
    closeDevice();
}

// Opens the stream and then the device for the chosen descriptor, keeping the device in device
// only on success.
void ComputerLibdc::openDevice() {
    const char* vendor = libdc.dc_descriptor_get_vendor(descriptor.get());
    const char* product = libdc.dc_descriptor_get_product(descriptor.get());
    if (!vendor) vendor = "";
    if (!product) product = "";
    LOG_INFO("Opening the device (%s %s, %s).\n", vendor, product,
             port.empty() ? "null" : port.c_str());

    // The stream must exist before dc_device_open, which takes it as the device's transport.
    openStream(vendor, product);
    dc_device_t* opened = nullptr;
    dc_status_t rc = libdc.dc_device_open(&opened, context.get(), descriptor.get(), stream.get());
    if (rc == DC_STATUS_SUCCESS) {
        device = libdcOwn(libdc, opened);
        return;
    }
    // On failure, the stream opened above is released before the error is raised.
    closeDevice();
    // For a BLE port, bleOpenFailed turns the status into a cancel or into a message for the
    // diver.
    if (DevicePort::parse(port).kind() == DevicePort::Kind::Ble) bleOpenFailed(product, rc);
    LOG_WARNING("Error opening device.");
    NR_THROW("Error opening device - Error code : %s", errmsg(rc));
}

// Maps a failed BLE open to the exception the diver should see, logging the library's status
// first.
void ComputerLibdc::bleOpenFailed(const char* product, dc_status_t rc) {
    LOG_WARNING("Error opening device: %s", errmsg(rc));
    // A PIN prompt the diver closed ends the download as a cancel.
    if (cancel_requested() || rc == DC_STATUS_CANCELLED) throw DownloadCancelled();
    // Tested after the cancel, so a closed prompt is not reported as a refused PIN.
    if (rc == DC_STATUS_NOACCESS) {
        // A kept access code the computer no longer takes (reset, paired elsewhere) would
        // be refused at every try: forget it, so the next one asks for the PIN.
        if (device_secrets().storeSecret)
            device_secrets().storeSecret(BleStream::accessCodeKey(DevicePort::parse(port).addressText()), "");
        NR_THROW("The %s refused the PIN or access code. Try again and type the PIN the "
                 "computer shows.",
                 product);
    }
    // A link lost or silent while the device is opened reads as it does during the download.
    if (!bleFailureMessage(rc).empty()) NR_THROW("%s", bleFailureMessage(rc).c_str());
    NR_THROW("The %s did not take the connection (%s). Try again.", product, errmsg(rc));
}

// Asks for the waiting, progress, devinfo, clock and vendor events; each goes through event_cb
// with this driver as user data.
void ComputerLibdc::registerHandlers() {
    LOG_INFO("Registering the event handler.");
    dc_status_t rc = libdc.dc_device_set_events(device.get(),
                                                DC_EVENT_WAITING | DC_EVENT_PROGRESS | DC_EVENT_DEVINFO |
                                                    DC_EVENT_CLOCK | DC_EVENT_VENDOR,
                                                libdc_event_callback, this);
    if (rc != DC_STATUS_SUCCESS) {
        LOG_DEBUG("Error registering the event handler.");
        // The device is closed before the throw, as on the other error paths.
        closeDevice();
        NR_THROW("Error registering the event handler ");
    }
    LOG_INFO("Registering the cancellation handler.");
    // The driver goes along so that an error inside a callback can stop the library too.
    rc = libdc.dc_device_set_cancel(device.get(), libdc_cancel_callback, this);
    if (rc != DC_STATUS_SUCCESS) {
        LOG_INFO("Error registering the cancellation handler.");
        closeDevice();
        NR_THROW("Error registering the cancellation handler ");
    }
}

// The error is copied before closeDevice, so it still goes out once the device and stream are
// released.
void ComputerLibdc::raiseCallbackError() {
    if (!callbackError) return;
    std::exception_ptr error = callbackError;
    closeDevice();
    std::rethrow_exception(error);
}

// Reads the whole memory into a library buffer and returns it as hex.
void ComputerLibdc::downloadDump(std::string& dump) {
    const LibdcPtr<dc_buffer_t> buffer = libdcOwn(libdc, libdc.dc_buffer_new(0));
    LOG_INFO("Downloading the memory dump.");
    // A buffer that could not be made counts as DC_STATUS_NOMEMORY and takes the error path.
    const dc_status_t rc = buffer ? libdc.dc_device_dump(device.get(), buffer.get()) : DC_STATUS_NOMEMORY;
    // Checked before the status, so a callback's own error wins over the library's generic
    // failure.
    raiseCallbackError();
    if (rc != DC_STATUS_SUCCESS) {
        LOG_INFO("Error downloading the memory dump");
        closeDevice();
        NR_THROW("Error downloading the memory dump");
    }
    const unsigned char* bytes = libdc.dc_buffer_get_data(buffer.get());
    size_t size = libdc.dc_buffer_get_size(buffer.get());
    // No data pointer gives an empty dump rather than reading from null.
    dump = bytes ? hex_encode(bytes, size) : std::string();
}

// Runs the library's dive loop, with dive_cb appending one DIVE element per dive inside the
// document envelope opened here.
void ComputerLibdc::downloadDives(std::string& xml) {
    number = 0;
    // dive_cb and doparse write through output; it points at xml only while dc_device_foreach runs
    // and is cleared right after.
    output = &xml;
    xml += DiveDocument::ROOT_OPEN;
    // The model element is written empty.
    xml += "<device><model>";
    xml += "</model></device><REPGROUP>";
    LOG_INFO("Downloading the dives.");
    const dc_status_t rc = libdc.dc_device_foreach(device.get(), libdc_dive_callback, this);
    output = nullptr;
    // A callback error is raised first, then a cancel, then the library's own status, so a cancel
    // that made the library fail is reported as a cancel.
    raiseCallbackError();
    if (cancel_requested()) {
        closeDevice();
        throw DownloadCancelled();
    }
    if (rc != DC_STATUS_SUCCESS) {
        LOG_DEBUG("Error downloading the dives.");
        closeDevice();
        const bool ble = DevicePort::parse(port).kind() == DevicePort::Kind::Ble;
        // On BLE, a status that bleFailureMessage knows gets its message for the diver instead of
        // the generic one.
        if (ble && !bleFailureMessage(rc).empty()) NR_THROW("%s", bleFailureMessage(rc).c_str());
        NR_THROW("Error downloading the dives.");
    }
    // The envelope is closed only after a successful loop; every failure above leaves by exception
    // first.
    xml += DiveDocument::ENVELOPE_CLOSE;
    // The library delivers nothing from the known dive on: no dive at all means no new one.
    if (known_dive_given() && number == 0) note_known_dive_reached();
}

// Looks for another descriptor of the chosen one's family whose model number is the one the
// computer reported, and keeps it for a second read.
void ComputerLibdc::noteModel(unsigned int model) {
    // Returns when the loaded library lacks dc_descriptor_get_model, the computer reports model 0,
    // the model is the chosen descriptor's own, or another descriptor was already found.
    if (!libdc.dc_descriptor_get_model || model == 0 ||
        model == libdc.dc_descriptor_get_model(descriptor.get()) || readDescriptor)
        return;
    // Families share one filter and some advertise no model: the computer may be another model
    // of the chosen one's family. The library reads it all the same; the diver is told which.
    const int family = libdc.dc_descriptor_get_type(descriptor.get());
    {
        dc_iterator_t* made = nullptr;
        if (libdc.dc_descriptor_iterator(&made) != DC_STATUS_SUCCESS) return;
        const LibdcPtr<dc_iterator_t> iterator = libdcOwn(libdc, made);
        dc_descriptor_t* next = nullptr;
        // The loop runs to the end of the list; only the first descriptor with the same family and
        // model is kept, and every other one is released on its pass.
        while (libdc.dc_iterator_next(iterator.get(), &next) == DC_STATUS_SUCCESS) {
            LibdcPtr<dc_descriptor_t> d = libdcOwn(libdc, next);
            if (!readDescriptor && libdc.dc_descriptor_get_type(d.get()) == family &&
                libdc.dc_descriptor_get_model(d.get()) == model)
                readDescriptor = std::move(d);
        }
    }
    if (!readDescriptor) return;
    // Builds "vendor product" with empty parts for null names.
    auto name = [this](dc_descriptor_t* of) {
        const char* vendor = libdc.dc_descriptor_get_vendor(of);
        const char* product = libdc.dc_descriptor_get_product(of);
        return std::string(vendor ? vendor : "") + " " + (product ? product : "");
    };
    const std::string read = name(readDescriptor.get());
    LOG_INFO("The computer says it is a %s (model %u), not the %s chosen: going on as a %s",
             read.c_str(), model, name(descriptor.get()).c_str(), read.c_str());
    // The name goes with the "LDC " prefix, the form the constructor takes as a type.
    note_model_read("LDC " + read);
}

// Swaps the found descriptor in and leaves readDescriptor empty, so another call returns false
// until noteModel finds one again.
bool ComputerLibdc::takeModelRead() {
    if (!readDescriptor) return false;
    descriptor = std::move(readDescriptor);
    return true;
}

// Runs under m, held by event_cb, so it writes status directly.
void ComputerLibdc::on_progress(const dc_event_progress_t& progress) {
    // A maximum of 0 would divide by zero, so such an event is only logged.
    if (progress.maximum == 0) {
        LOG_WARNING("Event: progress negative or zero !");
        return;
    }
    // 250 of 1000 gives 25.0, stored as 25; the cast truncates, so 99.9 is stored as 99.
    double percent = progress.current * 100.0 / progress.maximum;
    LOG_DEBUG("Event: progress %3.2f%% (%u/%u)", percent, progress.current, progress.maximum);
    status.percent = static_cast<int32_t>(percent);
}

// Logs the identity, checks the model against the chosen one, and may hand the library a known
// fingerprint before any dive is delivered.
void ComputerLibdc::on_devinfo(const dc_event_devinfo_t& info) {
    LOG_INFO("Event: model=%u (0x%08x), firmware=%u (0x%08x), serial=%u (0x%08x)", info.model, info.model,
             info.firmware, info.firmware, info.serial, info.serial);
    noteModel(info.model);
    // The dives come after this event: the library compares each with the known one.
    if (!wants_identity()) return;
    // The serial goes to identify as a decimal string; an empty answer means no known dive, and a
    // missing device leaves nothing to set it on.
    const std::string known = identify(std::to_string(info.serial));
    if (known.empty() || !device) return;
    // The stored bytes go to the library as they are, their length taken from the string.
    dc_status_t rc = libdc.dc_device_set_fingerprint(device.get(), reinterpret_cast<const unsigned char*>(known.data()),
                                                     static_cast<unsigned int>(known.size()));
    if (rc != DC_STATUS_SUCCESS)
        LOG_INFO("The library takes no fingerprint for this model (%s): all dives are downloaded", errmsg(rc));
}

// Holds m for the whole handler, so on_progress and on_devinfo update status without taking it
// again.
void ComputerLibdc::event_cb(dc_event_type_t kind, const void* data) {
    std::lock_guard<std::mutex> lock(m);
    try {
        LOG_DEBUG("Received event of type '%d'", kind);
        // The kinds that carry a payload must come with data; WAITING needs none.
        if (!data && (kind == DC_EVENT_PROGRESS || kind == DC_EVENT_DEVINFO ||
                      kind == DC_EVENT_CLOCK || kind == DC_EVENT_VENDOR))
            throw NRException(DiveDocument::format("event of type '%d' without its data", kind));
        switch (kind) {
            case DC_EVENT_WAITING:
                LOG_DEBUG("Event: waiting for user action");
                break;
            case DC_EVENT_PROGRESS:
                on_progress(*static_cast<const dc_event_progress_t*>(data));
                break;
            case DC_EVENT_DEVINFO:
                on_devinfo(*static_cast<const dc_event_devinfo_t*>(data));
                break;
            case DC_EVENT_CLOCK: {
                auto* clock = static_cast<const dc_event_clock_t*>(data);
                LOG_DEBUG("Event: systime=%lld, devtime=%u", clock->systime, clock->devtime);
                break;
            }
            case DC_EVENT_VENDOR: {
                auto* vendor = static_cast<const dc_event_vendor_t*>(data);
                if (vendor->size > 0 && !vendor->data)
                    throw NRException(DiveDocument::format(
                        "vendor event of %u bytes without its data", vendor->size));
                LOG_DEBUG("Event: vendor=");
                // Each payload byte is logged on its own debug line.
                for (unsigned int i = 0; i < vendor->size; ++i) LOG_DEBUG("%02X", vendor->data[i]);
                break;
            }
            default:
                LOG_WARNING("unsupported kind of event received '%d'", kind);
                break;
        }
        LOG_DEBUG("End of event handling");
    } catch (const std::exception& e) {
        LOG_WARNING("Caught Exception : %s", e.what());
        throw;
    } catch (...) {
        NR_THROW("Caught Exception Unknown");
    }
}

// Handles one dive from the library's loop: counts it, writes its element and fingerprint, parses
// it, and reports its fingerprint and time.
int ComputerLibdc::dive_cb(const unsigned char* data, unsigned int size,
                           const unsigned char* fingerprint, unsigned int fsize) {
    try {
        // number counts the dives of this download; downloadDives sets it to 0 before the loop.
        ++number;
        LOG_INFO("Dive: number=%u, size=%u", number, size);
        // A null fingerprint is treated as zero bytes, so neither the log loop nor hex_encode
        // reads it.
        if (!fingerprint) fsize = 0;
        for (unsigned int i = 0; i < fsize; ++i)
            LOG_INFO("fingerprint byte %d :%02X", static_cast<int>(i), fingerprint[i]);
        {
            // Only the count update takes m; the parsing below runs without it.
            std::lock_guard<std::mutex> lock(m);
            status.dives_read = static_cast<int32_t>(number);
        }
        std::string& doc = *output;
        // start marks where this dive's element begins, so the DATE and TIME found below are this
        // dive's and not an earlier one's.
        const size_t start = doc.size();
        doc += "<DIVE><PROGRAM><fingerprint>";
        if (fsize) doc += hex_encode(fingerprint, fsize);
        doc += "</fingerprint></PROGRAM>";
        LOG_INFO("Parsing the data");
        // doparse appends the header fields and samples into the same string through output.
        doparse(data, size);
        LOG_INFO("Done with parsing the data");
        doc += "</DIVE>";
        // Newest first: the first dive's fingerprint is the one to remember.
        const size_t date = doc.find("<DATE>", start), time = doc.find("<TIME>", start);
        std::string when;
        // when is the ten characters after "<DATE>" (year-month-day) and the five after "<TIME>"
        // (hours and minutes, seconds dropped); it stays empty if either tag is missing.
        if (date != std::string::npos && time != std::string::npos)
            when = doc.substr(date + 6, 10) + " " + doc.substr(time + 6, 5);
        // A dive without a fingerprint is not reported to note_dive.
        if (fsize)
            note_dive(std::string(reinterpret_cast<const char*>(fingerprint), fsize), when);
        // Returning 1 asks the library for the next dive.
        return 1;
    } catch (const std::exception& e) {
        LOG_WARNING("Caught Exception : %s", e.what());
        throw;
    } catch (...) {
        NR_THROW("Caught Exception Unknown");
    }
}

namespace {

// Raises a parser error, the parser destroyed first: the log shows them in that order.
[[noreturn]] void failParsing(LibdcPtr<dc_parser_t>& parser, const char* debugLine, const char* message,
                              dc_status_t rc) {
    LOG_DEBUG("%s", debugLine);
    parser.reset();
    NR_THROW("%s - Error code : %d", message, rc);
}

}  // namespace

// Builds a parser for one dive and appends its date, gases, water, air and samples to the document
// through output.
void ComputerLibdc::doparse(const unsigned char* data, unsigned int size) {
    std::string& doc = *output;
    const bool v7 = libdc.api == LibdcInterface::V07;
    LOG_INFO("starting doparse");
    LOG_INFO("Creating the correct parser");
    dc_parser_t* made = nullptr;
    // The older API builds the parser from the device alone, and the newer one takes the dive's
    // bytes at once.
    dc_status_t rc = v7 ? libdc.dc_parser_new_v7(&made, device.get())
                        : libdc.dc_parser_new_v9(&made, device.get(), data, size);
    if (rc != DC_STATUS_SUCCESS) {
        // The dive keeps its fingerprint alone; the next dive follows.
        LOG_WARNING("Error creating the parser : %d", rc);
        return;
    }
    LibdcPtr<dc_parser_t> parser = libdcOwn(libdc, made);
    try {
        if (v7) {
            // 0.9 and later took the bytes with the parser.
            LOG_INFO("Registering the data.");
            rc = libdc.dc_parser_set_data(parser.get(), data, size);
            if (rc != DC_STATUS_SUCCESS)
                failParsing(parser, "Error registering the data", "Error registering the data", rc);
        }
        parseDateAndGases(parser, doc);
        parseWaterAndAir(parser, doc);
        parseSamples(parser, doc);
        // The parser is reset on each way out of this method, including before an exception leaves
        // it.
        parser.reset();
    } catch (const std::exception& e) {
        LOG_WARNING("Caught Exception : %s", e.what());
        parser.reset();
        throw;
    } catch (...) {
        parser.reset();
        NR_THROW("Caught Exception Unknown");
    }
}

// Writes DATE and TIME, then a gases element when the dive has any mixes.
void ComputerLibdc::parseDateAndGases(LibdcPtr<dc_parser_t>& parser, std::string& doc) {
    LOG_INFO("Parsing the datetime.");
    dc_datetime_t dt;
    std::memset(&dt, 0, sizeof dt);
    dc_status_t rc = libdc.dc_parser_get_datetime(parser.get(), &dt);
    // UNSUPPORTED is not an error: fields the model lacks are written as zeros or left out.
    if (rc != DC_STATUS_SUCCESS && rc != DC_STATUS_UNSUPPORTED)
        failParsing(parser, "Error parsing the datetime.", "Error parsing the datetime", rc);
    // An unsupported date keeps the zeros.
    if (rc == DC_STATUS_UNSUPPORTED) std::memset(&dt, 0, sizeof dt);
    // An unsupported date is written as 0000-00-00 and 00:00:00.
    DiveDocument::append(doc, "<DATE>%04i-%02i-%02i</DATE><TIME>%02i:%02i:%02i</TIME>", dt.year,
                         dt.month, dt.day, dt.hour, dt.minute, dt.second);

    LOG_INFO("Parsing the gas mixes.");
    unsigned int count = 0;
    rc = libdc.dc_parser_get_field(parser.get(), DC_FIELD_GASMIX_COUNT, 0, &count);
    if (rc != DC_STATUS_SUCCESS && rc != DC_STATUS_UNSUPPORTED)
        failParsing(parser, "Error parsing the gas mix count.", "Error parsing the gas mix count", rc);
    if (rc == DC_STATUS_UNSUPPORTED) count = 0;
    LOG_DEBUG("Gas mixes found: %u", count);
    // With no mixes, no gases element is written at all.
    if (count == 0) return;
    doc += "<gases>";
    for (unsigned int i = 0; i < count; ++i) {
        dc_gasmix_t mix;  // room for the larger layout
        std::memset(&mix, 0, sizeof mix);
        rc = libdc.dc_parser_get_field(parser.get(), DC_FIELD_GASMIX, i, &mix);
        if (rc != DC_STATUS_SUCCESS && rc != DC_STATUS_UNSUPPORTED)
            failParsing(parser, "Error parsing the gas mix.", "Error parsing the gas mix", rc);
        if (rc == DC_STATUS_UNSUPPORTED) std::memset(&mix, 0, sizeof mix);
        // Each mix is named by its index, starting at 0.
        DiveDocument::append(doc, "<mix><mixname>%u</mixname><o2>%.3f</o2><n2>%.3f</n2><he>%.3f</he></mix>",
                             i, mix.oxygen, mix.nitrogen, mix.helium);
    }
    doc += "</gases>";
}

// Each field is written only when the library reports it; UNSUPPORTED leaves it out, and any other
// failure ends the dive's parse.
void ComputerLibdc::parseWaterAndAir(LibdcPtr<dc_parser_t>& parser, std::string& doc) {
    LOG_INFO("Parsing the salinity.");
    dc_salinity_t salinity;
    std::memset(&salinity, 0, sizeof salinity);
    dc_status_t rc = libdc.dc_parser_get_field(parser.get(), DC_FIELD_SALINITY, 0, &salinity);
    if (rc == DC_STATUS_SUCCESS)
        DiveDocument::append(doc, "<salinity type=\"%u\">%.1f</salinity>",
                             static_cast<unsigned int>(salinity.type), salinity.density);
    else if (rc != DC_STATUS_UNSUPPORTED)
        failParsing(parser, "Error parsing the salinity.", "Error parsing the salinity", rc);

    LOG_INFO("Parsing the atmospheric pressure.");
    double atmospheric = 0;
    rc = libdc.dc_parser_get_field(parser.get(), DC_FIELD_ATMOSPHERIC, 0, &atmospheric);
    if (rc == DC_STATUS_SUCCESS)
        DiveDocument::append(doc, "<atmospheric>%.5f</atmospheric>", atmospheric);
    else if (rc != DC_STATUS_UNSUPPORTED)
        failParsing(parser, "Error parsing the atmospheric pressure.",
                    "Error parsing the atmospheric pressure", rc);
}

// Collects the samples into a per-dive buffer first, so DURATION and TEMPERATURE, known only after
// the loop, can come before SAMPLES.
void ComputerLibdc::parseSamples(LibdcPtr<dc_parser_t>& parser, std::string& doc) {
    LOG_INFO("Parsing the sample data.");
    // A fresh accumulator for each dive, so max_time and min_temperature do not carry over between
    // dives.
    sample_cb_data samples;
    const dc_status_t rc =
        libdc.api == LibdcInterface::V07
            ? libdc.dc_parser_samples_foreach_v7(parser.get(), libdc_sample_callback_v7, &samples)
            : libdc.dc_parser_samples_foreach_v9(parser.get(), libdc_sample_callback_v9, &samples);
    // A sample error is rethrown before the status is looked at, since sample_cb cannot stop the
    // library and the loop may still have reported success.
    if (samples.error) std::rethrow_exception(samples.error);
    if (rc != DC_STATUS_SUCCESS)
        failParsing(parser, "Error parsing the sample data.", "Error parsing the sample data", rc);

    DiveDocument::append(doc, "<DURATION>%02u</DURATION>", samples.max_time);
    // A minimum of 99999 or more is taken as no temperature reported, and then no TEMPERATURE
    // element is written.
    if (samples.min_temperature < 99999)
        DiveDocument::append(doc, "<TEMPERATURE>%.2f</TEMPERATURE>", samples.min_temperature);
    doc += "<SAMPLES>";
    doc += samples.text;
    doc += "</SAMPLES>";
}

// Lists the connectable devices for a type: those on the cable transports, plus a BLE scan when
// the computer supports BLE.
std::vector<FoundDevice> ComputerLibdc::findDevices(const std::string& type, int scanMs,
                                                    const std::function<bool()>& cancelled) {
    // A driver with an empty port is built only for its library, context and descriptor; its
    // constructor throws for a type it cannot match.
    ComputerLibdc computer(type, "");
    LibdcDevices devices(computer.libdc, computer.context.get(), computer.descriptor.get());
    std::vector<FoundDevice> found = devices.list();
    // The BLE scan runs only when the descriptor's transports include BLE.
    if (computer.libdc.dc_descriptor_get_transports(computer.descriptor.get()) & DC_TRANSPORT_BLE) {
        try {
            std::vector<FoundDevice> ble =
                findBleDevices(computer.libdc, computer.descriptor.get(), scanMs, cancelled);
            found.insert(found.end(), ble.begin(), ble.end());
        } catch (const NRException& e) {
            // The devices found on the other transports are still worth offering.
            if (found.empty()) throw;
            LOG_WARNING("%s", e.what());
        }
    }
    // The message about what is missing is only logged when some device was found, and thrown when
    // none was.
    const std::string missing = devices.missingMessage();
    if (!missing.empty()) {
        LOG_WARNING("%s", missing.c_str());
        if (found.empty()) throw NRException(missing);
    }
    return found;
}

// Lists every descriptor the library knows as a support record, with suggested ports by family.
ComputerSupportList* ComputerLibdc::support() {
    if (support_list) return support_list;
    LOG_DEBUG("Opening LibDiveComputer");
    libdivecomputer_t libdc;
    // The library is loaded here only for the listing and held by this local until the function
    // returns.
    const LibdcLibrary library(libdc);
    support_list = new ComputerSupportList();

    static const std::vector<std::string> serialCable = {
        "tty.usbserial-PtTFP8W4", "tty.usbserial-00004006", "tty.usbserial-A60073WV",
        "tty.usbserial-ST000001", "tty.usbserial-00001004", "tty.usbserial-0000101D",
        "tty.usbserial-000013FA", "tty.usbserial-000013FD", "tty.usbserial-20030001",
        "tty.usbserial-AE00BS2L", "tty.usbserial-STUBR4LH", "tty.usbserial-STUFHKD3",
        "tty.usbserial-STV66B8Y",
    };
    // Maps a descriptor's family to suggested port names; a family not listed gets none.
    auto portsOf = [](int family) -> std::vector<std::string> {
        switch (family) {
            case 0x10002: case 0x10003: case 0x10004:  // Suunto Vyper, Vyper2, D9
            case 0x40000: case 0x40001:                // Oceanic VT Pro, Veo 250
                return serialCable;
            // Uwatec Smart: an IrDA device, found by the device search. "No port needed" sent
            // its divers nowhere.
            case 0x30002:
                return {};
            case 0x50000: case 0x50002:  // Mares Nemo, Darwin
                return {"tty.SLAB_USBtoUART"};
            case 0x50003:  // Mares Icon HD
                return {"tty.usbmodem01234561"};
            default:
                return {};
        }
    };

    dc_iterator_t* made = nullptr;
    dc_status_t rc = libdc.dc_descriptor_iterator(&made);
    if (rc != DC_STATUS_SUCCESS) NR_THROW("Error creating the device descriptor iterator.");
    const LibdcPtr<dc_iterator_t> iterator = libdcOwn(libdc, made);
    dc_descriptor_t* next = nullptr;
    while ((rc = libdc.dc_iterator_next(iterator.get(), &next)) == DC_STATUS_SUCCESS) {
        const LibdcPtr<dc_descriptor_t> descriptor = libdcOwn(libdc, next);
        const char* vendor = libdc.dc_descriptor_get_vendor(descriptor.get());
        const char* product = libdc.dc_descriptor_get_product(descriptor.get());
        ComputerSupport record(vendor ? vendor : "", product ? product : "", "",
                               portsOf(libdc.dc_descriptor_get_type(descriptor.get())));
        record.type = "LDC " + record.label();
        record.transports = libdc.dc_descriptor_get_transports(descriptor.get());
        support_list->push_back(record);
    }
    // DC_STATUS_DONE is the only normal end of the list; any other status raises an error.
    if (rc != DC_STATUS_DONE) NR_THROW("Error iterating the device descriptors.");
    LOG_DEBUG("Closing LibDiveComputer");
    return support_list;
}
