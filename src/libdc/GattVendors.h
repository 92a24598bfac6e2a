#pragma once
#include "platform/GattChooser.h"

// What the dive computers' makers put in their Bluetooth LE modules: the data services the GATT
// choice prefers, the characteristics it must pass over and the credit flow control some use.
class GattVendors {
public:
    static const GattKnowledge& knowledge();
};
