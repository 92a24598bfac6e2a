#include "libdc/LibdcBle.h"

#include "core/NRException.h"

dc_iostream_t* openBleStream(const libdivecomputer_t&, dc_context_t*, const BleOpenRequest& request) {
    throw NRException("The " + request.product + " connects over Bluetooth Low Energy, which is not supported yet.");
}

std::vector<FoundDevice> findBleDevices(const libdivecomputer_t&, dc_descriptor_t*, int,
                                        const std::function<bool()>&) {
    return {};
}
