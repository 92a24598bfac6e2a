/*
 * Converts between a port's text form and a DevicePort holding its kind and either a path, USB ids
 * or an address. parse() tries each prefixed form in turn and hands any other text to serial().
 * The factories mask ids and addresses to their widths, str() writes the text that parse() reads
 * back, and transport() maps each kind to its library bit.
 */
#include "computers/DevicePort.h"

#include <cstdio>
#include <cstdlib>

#include "core/NRException.h"

namespace {

// A text shorter than the prefix compares unequal, so "usb" alone gives false; rest is written
// only on a match.
bool startsWith(const std::string& text, const char* prefix, std::string& rest) {
    const std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0) return false;
    rest = text.substr(p.size());
    return true;
}

// Takes an optional 0x or 0X and then 1 to 16 hex digits, so strtoull sees at most 64 bits:
// "0x0000abcd" gives 0xabcd. A bare "0x" keeps its prefix and fails the digit check.
bool hexNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = std::strtoull(digits.c_str(), nullptr, 16);
    return value <= max;
}

// Splits at the first colon, so "1493:0030" gives vid 0x1493 and pid 0x0030; a second colon lands
// in the pid text and fails there.
bool usbIds(const std::string& text, unsigned int& vid, unsigned int& pid) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    unsigned long long v = 0, p = 0;
    if (!hexNumber(text.substr(0, colon), 0xFFFF, v) || !hexNumber(text.substr(colon + 1), 0xFFFF, p))
        return false;
    vid = static_cast<unsigned int>(v);
    pid = static_cast<unsigned int>(p);
    return true;
}

}  // namespace

// Needs exactly 17 characters, with colons at indices 2, 5, 8, 11 and 14 and hex digits of either
// case elsewhere. Each digit is shifted in from the left, so "00:80:25:4A:0B:1C" gives
// 0x0080254A0B1C; address is written only on success.
bool DevicePort::parseBluetoothAddress(const std::string& text, unsigned long long& address) {
    if (text.size() != 17) return false;
    unsigned long long value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = (value << 4) | static_cast<unsigned long long>(digit);
    }
    address = value;
    return true;
}

// Prints the low 48 bits as six upper-case octets, top first; the 18-byte buffer holds 17
// characters and the terminator.
std::string DevicePort::bluetoothAddressText(unsigned long long address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                  static_cast<unsigned>((address >> 40) & 0xFF), static_cast<unsigned>((address >> 32) & 0xFF),
                  static_cast<unsigned>((address >> 24) & 0xFF), static_cast<unsigned>((address >> 16) & 0xFF),
                  static_cast<unsigned>((address >> 8) & 0xFF), static_cast<unsigned>(address & 0xFF));
    return text;
}

DevicePort DevicePort::parse(const std::string& text) {
    std::string rest;
    DevicePort port;
    if (startsWith(text, "usbhid:", rest) || startsWith(text, "usb:", rest)) {
        // The fourth character tells the forms apart: 'h' in "usbhid:", ':' in "usb:".
        port.m_kind = text[3] == 'h' ? Kind::UsbHid : Kind::Usb;
        if (!usbIds(rest, port.m_vid, port.m_pid))
            throw NRException("The USB device \"" + text + "\" is not written as VID:PID in hex");
        return port;
    }
    if (startsWith(text, "irda:", rest)) {
        port.m_kind = Kind::Irda;
        if (!hexNumber(rest, 0xFFFFFFFFull, port.m_address))
            throw NRException("The IrDA device \"" + text + "\" has no address");
        return port;
    }
    if (startsWith(text, "bluetooth:", rest) || startsWith(text, "ble:", rest)) {
        // The third character tells the forms apart: 'e' in "ble:", 'u' in "bluetooth:".
        port.m_kind = text[2] == 'e' ? Kind::Ble : Kind::Bluetooth;
        if (!parseBluetoothAddress(rest, port.m_address))
            throw NRException("The Bluetooth device \"" + text + "\" has no address of the form AA:BB:CC:DD:EE:FF");
        return port;
    }
    return serial(text);
}

DevicePort DevicePort::serial(const std::string& path) {
    DevicePort port;
    port.m_path = path;
    return port;
}

DevicePort DevicePort::usb(Kind kind, unsigned int vid, unsigned int pid) {
    DevicePort port;
    // Any kind but UsbHid yields Usb.
    port.m_kind = kind == Kind::UsbHid ? Kind::UsbHid : Kind::Usb;
    port.m_vid = vid & 0xFFFF;
    port.m_pid = pid & 0xFFFF;
    return port;
}

DevicePort DevicePort::irda(unsigned int address) {
    DevicePort port;
    port.m_kind = Kind::Irda;
    port.m_address = address;
    return port;
}

DevicePort DevicePort::bluetooth(Kind kind, unsigned long long address) {
    DevicePort port;
    port.m_kind = kind == Kind::Ble ? Kind::Ble : Kind::Bluetooth;
    // Any kind but Ble yields Bluetooth; the mask keeps the 48 bits of an address.
    port.m_address = address & 0xFFFFFFFFFFFFull;
    return port;
}

std::string DevicePort::addressText() const { return bluetoothAddressText(m_address); }

// The same bits as ComputerSupport::transports, so a port can be tested against a model with &.
unsigned int DevicePort::transport() const {
    switch (m_kind) {
        case Kind::Serial: return 1;
        case Kind::Usb: return 2;
        case Kind::UsbHid: return 4;
        case Kind::Irda: return 8;
        case Kind::Bluetooth: return 16;
        case Kind::Ble: return 32;
    }
    return 0;
}

std::string DevicePort::str() const {
    char text[64];
    switch (m_kind) {
        case Kind::Serial: return m_path;
        case Kind::Usb:
        case Kind::UsbHid:
            // Ids print as four lower-case hex digits, which parse() reads in either case.
            std::snprintf(text, sizeof text, "%s:%04x:%04x", m_kind == Kind::Usb ? "usb" : "usbhid", m_vid, m_pid);
            return text;
        case Kind::Irda:
            // Eight digits cover the 0xFFFFFFFF that parse() accepts for IrDA.
            std::snprintf(text, sizeof text, "irda:0x%08llx", m_address);
            return text;
        case Kind::Bluetooth: return "bluetooth:" + addressText();
        case Kind::Ble: return "ble:" + addressText();
    }
    return m_path;
}
