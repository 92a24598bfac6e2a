#pragma once
#include <string>
#include <vector>

#include "engine/UserStores.h"

// The diver's choice, per dive computer, to upload its new dives by themselves whenever it
// connects. Kept in the settings profile under the computer's identity (driver type key and serial
// number) with the device it was last reached on, which is what a Bluetooth or USB computer is
// recognised by before it is read. Off unless the diver turned it on. Each call works on the
// settings profile it is given, the user's own unless said otherwise.
class AutoUpload {
public:
    struct Computer {
        std::string type;
        std::string serial;
        // The port text of its last upload when that was a USB or Bluetooth device ("ble:...");
        // empty for a serial cable, which is recognised by the cable's name instead.
        std::string device;
        bool on = false;
        // "Mares M2, serial 8013"
        std::string label() const;
    };

    // Every computer dives were sent from (its newest dive is remembered), then those whose dives
    // were forgotten but that still have it on; in settings order.
    static std::vector<Computer> known(SettingsProfile& settings = UserStores::user().settings);
    // Goes up when the choices may have changed (the settings were changed here or by another
    // program): whoever keeps what known() said asks again only then. One stat, no allocation.
    static unsigned long changes(SettingsProfile& settings = UserStores::user().settings);
    static bool isOn(const std::string& type, const std::string& serial,
                     SettingsProfile& settings = UserStores::user().settings);
    // Some computer of the type key has it on.
    static bool anyOn(const std::string& type, SettingsProfile& settings = UserStores::user().settings);
    // The computers with it on that are reached over Bluetooth (serial or Low Energy): what a
    // background scan looks for.
    static std::vector<Computer> bluetoothOn(SettingsProfile& settings = UserStores::user().settings);

    // Throws NRException when the profile cannot be written.
    static void set(const std::string& type, const std::string& serial, bool on,
                    SettingsProfile& settings = UserStores::user().settings);
    // Every known computer of the type key; returns how many there are (none: nothing changes).
    static int setType(const std::string& type, bool on, SettingsProfile& settings = UserStores::user().settings);
    // Notes the USB or Bluetooth device a computer was read on (a serial path is not kept: the
    // cable moves between ports). Best effort: the reason is logged.
    static void rememberDevice(const std::string& type, const std::string& serial, const std::string& port,
                               SettingsProfile& settings = UserStores::user().settings);

    // The settings name of a computer's choice.
    static std::string key(const std::string& type, const std::string& serial);
};
