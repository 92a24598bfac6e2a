#pragma once
#include <string>
#include <vector>

#include "engine/SettingsProfile.h"
#include "engine/UserStores.h"

// The newest dive taken from each dive computer, kept in the settings profile under the
// computer's identity (driver type key and serial number), so the next download reads only
// the dives logged after it. The functions that read or write take the settings profile, the
// user's own unless told.
namespace KnownDives {

struct Dive {
    std::string fingerprint;  // the driver's bytes; empty: none known
    std::string when;         // "YYYY-MM-DD HH:MM", may be empty
};

// A computer's identity as a settings name part: distinct for every type key and serial number.
std::string identity(const std::string& type, const std::string& serial);
// Reads an identity back; false for a text identity() never makes.
bool parseIdentity(const std::string& text, std::string& type, std::string& serial);
// The settings name of a computer's entry.
std::string key(const std::string& type, const std::string& serial);
Dive find(const std::string& type, const std::string& serial,
          SettingsProfile& settings = UserStores::user().settings);
// Throws NRException when the profile cannot be written.
void store(const std::string& type, const std::string& serial, const Dive& dive,
           SettingsProfile& settings = UserStores::user().settings);
// The same within a change that also does something else.
void store(SettingsProfile::Change& change, const std::string& type, const std::string& serial, const Dive& dive);
// Every computer a dive is remembered from, in settings order.
struct Computer {
    std::string type;
    std::string serial;
};
std::vector<Computer> computers(SettingsProfile& settings = UserStores::user().settings);
// Forgets every computer of the type key; returns how many there were. Throws as store does.
int forget(const std::string& type, SettingsProfile& settings = UserStores::user().settings);

}  // namespace KnownDives
