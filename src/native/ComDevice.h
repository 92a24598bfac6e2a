#pragma once
#include <functional>
#include <string>
#include <termios.h>

#include "core/UniqueFd.h"
#include "native/Device.h"

enum RTSStatus { RTS_ON = 0, RTS_OFF = 1 };
enum DTRStatus { DTR_ON = 0, DTR_OFF = 1 };

// A serial port with modem-line control; the make's class sets the line format.
class ComDevice : public Device {
public:
    UniqueFd handle;  // the open port's descriptor; -1 when none
    std::string port;

    void close() override;
    void set_rts(RTSStatus status);
    void set_dtr(DTRStatus status);

    // Why the port could not be opened ("" when it opened): names the port and the system's
    // reason, with a hint when the user lacks the rights.
    const std::string& open_error() const { return openError; }

    // How long and how much the stale-input discard at open may take before it gives up.
    static constexpr int DISCARD_MAX_MS = 2000;
    static constexpr int DISCARD_MAX_BYTES = 4096;

protected:
    explicit ComDevice(const std::string& path);

    // Opens the port and applies the attributes that build() makes from the current ones, then
    // raises DTR, drops RTS and lets the line settle. 0 on success, -1 when the port could not
    // be opened or configured. A port that refuses the modem lines throws, and is left closed.
    int open_port(speed_t speed, const std::function<void(termios&)>& build);
    // Throws the open failure, if any, so the driver reports it instead of a later line error.
    void check_opened() const;
    // Sets RTS for a write; a refusal is a port problem and says so to the user.
    void set_rts_for_write(RTSStatus status);
    // Drops what the computer sent before we listened: reads until the line is quiet for
    // quiet_ms, but a line that keeps sending is left after DISCARD_MAX_MS or
    // DISCARD_MAX_BYTES, with a warning. record logs each byte dropped as READ traffic.
    void discard_stale_input(int quiet_ms, bool record);
    // Sleeps for the given milliseconds.
    static void pause_ms(int ms);

private:
    // Logs what failed, then throws it with what the user can do about it.
    [[noreturn]] void port_failure(const std::string& what) const;

    std::string openError;
};
