/*
 * Connects Bluetooth LE dive computers to the library. openBleStream connects a BleStream and
 * hands it to the library's custom-stream call, and findBleDevices scans through BluezClient and
 * keeps the devices BleNameRanker ties to the descriptor's model. bleFailureMessage turns the
 * statuses that end a download over a lost or silent link into advice for the diver. The library
 * owns a BleStream only once its custom open has succeeded.
 */
#include "libdc/LibdcBle.h"

#include <algorithm>
#include <memory>

#include "core/Logger.h"
#include "core/NRException.h"
#include "libdc/BleNameRanker.h"
#include "libdc/BleStream.h"
#include "platform/BluezClient.h"

dc_iostream_t* openBleStream(const libdivecomputer_t& libdc, dc_context_t* context,
                             const BleOpenRequest& request) {
    if (!libdc.dc_custom_open) {
        throw NRException("This libdivecomputer cannot take a Bluetooth LE connection (it has no "
                          "dc_custom_open).");
    }
    BleStream::Options options;
    options.address = request.address;
    options.product = request.product;
    if (request.secrets) options.secrets = *request.secrets;
    options.cancelled = request.cancelled;
    // connect may throw before the library is involved; until the release below, the unique_ptr
    // deletes the stream on every failure path, including the throw after a failed custom open.
    std::unique_ptr<BleStream> stream = BleStream::connect(options);
    dc_iostream_t* io = nullptr;
    const dc_status_t rc =
        libdc.dc_custom_open(&io, context, DC_TRANSPORT_BLE, &BleStream::callbacks, stream.get());
    if (rc != DC_STATUS_SUCCESS || !io) {
        // The library never calls close on a stream it failed to open.
        throw NRException(std::string("Could not open the Bluetooth stream: ") + errmsg(rc));
    }
    stream.release();  // the stream's close callback frees it
    return io;
}

std::vector<FoundDevice> findBleDevices(const libdivecomputer_t& libdc, dc_descriptor_t* descriptor,
                                        int scanMs, const std::function<bool()>& cancelled) {
    BluezClient client;
    // The scan lasts up to scanMs or until cancelled returns true; discovery is stopped before any
    // ranking, so the adapter does not keep scanning while results are built.
    const std::vector<BluezDevice> devices = client.scan(scanMs, cancelled, nullptr);
    client.stopDiscovery();
    const BleNameRanker ranker(libdc, descriptor);
    const char* product = libdc.dc_descriptor_get_product(descriptor);
    std::vector<FoundDevice> found;
    for (const auto& d : devices) {
        const BleNameRanker::Match match = ranker.match(d.name);
        // Names the ranker ties to neither the model nor its family are dropped; an exact match
        // keeps the plain label.
        if (match.rank == BleNameRanker::Rank::None) continue;
        FoundDevice device{"ble:" + d.address, d.name + " (" + d.address + ")", false};
        if (match.rank == BleNameRanker::Rank::Family) {
            device.otherModel = true;
            // Picks the article for the probable model: a guess of "EON Core" adds " - an EON
            // Core", one of "Perdix" adds " - a Perdix", and an empty guess adds the generic
            // family text.
            const bool vowel = !match.probably.empty() && std::string("AEIOUaeiou").find(match.probably[0]) != std::string::npos;
            device.label += match.probably.empty() ? " - another model of its family"
                                                   : (vowel ? " - an " : " - a ") + match.probably;
        }
        LOG_INFO("BLE: %s (%s) %s %s", d.name.c_str(), d.address.c_str(),
                 device.otherModel ? "is of the family of the" : "is a", product ? product : "");
        found.push_back(device);
    }
    // Exact models come before family members; within each group the order follows the port text,
    // which after "ble:" is the address.
    std::sort(found.begin(), found.end(), [](const FoundDevice& a, const FoundDevice& b) {
        return a.otherModel != b.otherModel ? !a.otherModel : a.port < b.port;
    });
    return found;
}

std::string bleFailureMessage(dc_status_t status) {
    switch (status) {
        case DC_STATUS_NODEVICE:
            return "The Bluetooth connection to the dive computer was lost. Keep it close to this "
                   "computer, check that it is still in Bluetooth mode and try again.";
        case DC_STATUS_TIMEOUT:
            return "The dive computer stopped answering over Bluetooth. Keep it close to this "
                   "computer, put it back in Bluetooth mode if it left it, and try again.";
        default:
            return {};
    }
}
