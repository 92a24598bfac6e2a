#pragma once
#include <string>

#include "core/NRException.h"

// A Bluetooth failure; what() is meant for the diver, kind() lets callers tell the cases apart.
class BluezError : public NRException {
public:
    enum class Kind {
        NoService,     // no bluetoothd on the system bus
        NoAdapter,     // no adapter
        PoweredOff,    // the adapter is off
        AccessDenied,  // the bus refused us
        NotFound,      // the device (or characteristic) is not there
        ConnectFailed,
        Lost,          // the device went away while in use
        Timeout,
        Failed,
    };
    BluezError(Kind kind, const std::string& message);
    ~BluezError() noexcept override;
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};
