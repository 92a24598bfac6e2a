#pragma once
#include <string>

// Where a dive computer is reached, as one text that the profile, the command line and the job
// pass around: a serial port's path ("/dev/ttyUSB0"), or a device of another transport:
//   "usbhid:1493:0030"           USB HID, vendor and product id in hex
//   "usb:0471:0888"              USB, likewise
//   "irda:0x0000abcd"            IrDA, the device address
//   "bluetooth:00:80:25:4A:0B:1C" Bluetooth serial (RFCOMM), the device address
//   "ble:D4:CA:6E:00:12:34"      Bluetooth Low Energy, the device address
class DevicePort {
public:
    enum class Kind { Serial, Usb, UsbHid, Irda, Bluetooth, Ble };

    // Anything that is not one of the prefixed forms is a serial path. Throws NRException for a
    // prefixed form whose address or ids do not read.
    static DevicePort parse(const std::string& text);
    static DevicePort serial(const std::string& path);
    static DevicePort usb(Kind kind, unsigned int vid, unsigned int pid);  // Usb or UsbHid
    static DevicePort irda(unsigned int address);
    static DevicePort bluetooth(Kind kind, unsigned long long address);    // Bluetooth or Ble

    Kind kind() const { return m_kind; }
    const std::string& path() const { return m_path; }
    unsigned int vid() const { return m_vid; }
    unsigned int pid() const { return m_pid; }
    // IrDA or Bluetooth address; a Bluetooth address keeps its first octet on top.
    unsigned long long address() const { return m_address; }
    // "AA:BB:CC:DD:EE:FF" of a Bluetooth address.
    std::string addressText() const;
    // The library's transport bit of this kind.
    unsigned int transport() const;
    // The text form, which parse() reads back.
    std::string str() const;

    // "XX:XX:XX:XX:XX:XX", upper case; false for anything else.
    static bool parseBluetoothAddress(const std::string& text, unsigned long long& address);
    static std::string bluetoothAddressText(unsigned long long address);

private:
    Kind m_kind = Kind::Serial;
    std::string m_path;
    unsigned int m_vid = 0, m_pid = 0;
    unsigned long long m_address = 0;
};
