/*
 * Keeps, per dive computer, the fingerprint and time of its newest downloaded dive as one settings
 * value: the fingerprint in hex, a blank, then the time. The settings name is the prefix plus an
 * identity that encodes type and serial so that '_' can only be the separator. This lets
 * computers() and parseIdentity recover both parts from the names alone. Writes go through
 * settings.update, and the Change overload of store lets a caller combine this write with other
 * edits.
 */
#include "engine/KnownDives.h"

#include <cctype>

#include "core/Encoding.h"
#include "engine/SettingsProfile.h"

namespace {

const char* const PREFIX = "knownDive_";

// Letters and digits as they are, anything else as "-" and two hex digits, so that every
// type key and serial number make a distinct settings name ("_" separates the two).
std::string encode(const std::string& text) {
    std::string out;
    // A '_' inside a type or serial is escaped too, so the separator never appears within either
    // part.
    for (unsigned char c : text) {
        if (std::isalnum(c))
            out += static_cast<char>(c);
        else
            out += "-" + hex_encode(&c, 1);
    }
    return out;
}

// The reverse of encode; false for a text encode never makes.
bool decode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text[i];
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
            continue;
        }
        std::string byte;
        // Fails on any other character, or on a dash not followed by two hex digits that decode to
        // one byte.
        if (c != '-' || !hex_decode(text.substr(i + 1, 2), byte) || byte.size() != 1) return false;
        out += byte;
        // Skips the two hex digits; the loop's own increment already steps past the dash.
        i += 2;
    }
    return true;
}

}  // namespace

namespace KnownDives {

std::string identity(const std::string& type, const std::string& serial) { return encode(type) + "_" + encode(serial); }

std::string key(const std::string& type, const std::string& serial) { return PREFIX + identity(type, serial); }

bool parseIdentity(const std::string& text, std::string& type, std::string& serial) {
    // The first '_' is the separator, since encode escapes every '_' within the parts.
    const size_t cut = text.find('_');
    return cut != std::string::npos && decode(text.substr(0, cut), type) && decode(text.substr(cut + 1), serial);
}

Dive find(const std::string& type, const std::string& serial, SettingsProfile& settings) {
    const std::string value = settings.read(key(type, serial));
    Dive dive;
    const size_t blank = value.find(' ');
    // An entry that does not read back as written counts as none: all dives are downloaded.
    if (!hex_decode(value.substr(0, blank), dive.fingerprint)) return Dive();
    if (blank != std::string::npos) dive.when = value.substr(blank + 1);
    return dive;
}

void store(const std::string& type, const std::string& serial, const Dive& dive, SettingsProfile& settings) {
    settings.update([&](SettingsProfile::Change& change) { store(change, type, serial, dive); });
}

void store(SettingsProfile::Change& change, const std::string& type, const std::string& serial, const Dive& dive) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(dive.fingerprint.data());
    // The blank is written even with an empty time, and find then reads back an empty when.
    change.write(key(type, serial), hex_encode(bytes, dive.fingerprint.size()) + " " + dive.when);
}

std::vector<Computer> computers(SettingsProfile& settings) {
    std::vector<Computer> found;
    const std::string prefix = PREFIX;
    for (const std::string& name : settings.names()) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        Computer c;
        if (parseIdentity(name.substr(prefix.size()), c.type, c.serial)) found.push_back(c);
    }
    return found;
}

int forget(const std::string& type, SettingsProfile& settings) {
    // The trailing '_' limits the match to this exact type: entries of "M20" do not share the
    // prefix built for "M2", because their encoded type has one more digit before the separator.
    const std::string prefix = PREFIX + encode(type) + "_";
    int forgotten = 0;
    settings.update([&](SettingsProfile::Change& change) {
        // Restarts at zero whenever the callback runs, so the count reflects its last run.
        forgotten = 0;
        for (const std::string& name : change.names())
            if (name.compare(0, prefix.size(), prefix) == 0) {
                change.remove(name);
                ++forgotten;
            }
    });
    return forgotten;
}

}  // namespace KnownDives
