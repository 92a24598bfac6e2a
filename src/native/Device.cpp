/*
 * Holds the device base destructor and the emulators' dive-time schedule.
 */
#include "native/Device.h"

Device::~Device() {}

std::tm Device::addedDiveTime(int month, int n) {
    std::tm base{};
    base.tm_year = 110;
    base.tm_mon = month;
    base.tm_mday = 1;
    base.tm_hour = 9;
    base.tm_min = 30;
    // For example, n = 3 adds 12 hours, giving the 1st of the month at 21:30.
    std::time_t when = timegm(&base) + static_cast<std::time_t>(n - 1) * 6 * 3600;
    std::tm t{};
    gmtime_r(&when, &t);
    return t;
}
