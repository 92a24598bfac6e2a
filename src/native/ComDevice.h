#pragma once
#include <functional>
#include <string>
#include <termios.h>

#include "native/Device.h"

enum RTSStatus { RTS_ON = 0, RTS_OFF = 1 };
enum DTRStatus { DTR_ON = 0, DTR_OFF = 1 };

// A serial port with modem-line control; the make's class sets the line format.
class ComDevice : public Device {
public:
    int handle = 0;  // the open port's descriptor; 0 means none
    std::string port;

    void close() override;
    void set_rts(RTSStatus status);
    void set_dtr(DTRStatus status);

    // Why the port could not be opened ("" when it opened): names the port and the system's
    // reason, with a hint when the user lacks the rights.
    const std::string& open_error() const { return openError; }

protected:
    explicit ComDevice(const std::string& path);

    // Opens the port and applies the attributes that build() makes from the current ones, then
    // raises DTR, drops RTS and lets the line settle. 0 on success, -1 when not configured.
    int open_port(speed_t speed, const std::function<void(termios&)>& build);
    // Throws the open failure, if any, so the driver reports it instead of a later line error.
    void check_opened() const;
    // Sleeps for the given milliseconds.
    static void pause_ms(int ms);

private:
    std::string openError;
};
