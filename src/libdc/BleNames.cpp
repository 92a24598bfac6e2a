/*
 * Turns an advertised name into a BleModelGuess by trying name shapes in a fixed order: a
 * four-letter prefix, serial-only forms, two capitals with six digits, a digits-underscore-hex
 * form, then the prefix table; the first shape that matches decides. fits and fitsMaker then test
 * a guess against one descriptor's vendor, product and model number, with all text compared
 * without case.
 */
#include "libdc/BleNames.h"

#include <cctype>
#include <regex>
#include <strings.h>

namespace {

bool startsWith(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// True only when s ends exactly count characters after from and all of them are digits: "DS123456"
// with from 2 and count 6 passes, "DS1234567" fails on length.
bool allDigits(const std::string& s, size_t from, size_t count) {
    if (s.size() != from + count) return false;
    for (size_t i = from; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

struct Prefix {
    const char* prefix;
    const char* vendor;
    std::vector<std::string> products;  // empty when only the vendor is sure
};

// Longer names ahead of the shorter ones they start with. A name several models advertise lists
// them all; names that carry no model at all (the Mares BlueLink Pro adapter) list none.
const Prefix prefixes[] = {
    {"Predator", "Shearwater", {"Predator"}},
    {"Perdix 3", "Shearwater", {"Perdix 3"}},
    {"Perdix 2", "Shearwater", {"Perdix 2"}},
    {"Petrel 3", "Shearwater", {"Petrel 3"}},
    {"Petrel", "Shearwater", {"Petrel 2", "Petrel"}},
    {"Perdix", "Shearwater", {"Perdix", "Perdix AI"}},
    {"Teric", "Shearwater", {"Teric"}},
    {"Peregrine TX", "Shearwater", {"Peregrine TX"}},
    {"Peregrine", "Shearwater", {"Peregrine"}},
    {"NERD 2", "Shearwater", {"NERD 2"}},
    {"NERD", "Shearwater", {"NERD"}},
    {"Tern", "Shearwater", {"Tern", "Tern TX"}},
    {"EON Steel Black", "Suunto", {"EON Steel Black"}},
    {"EON Steel", "Suunto", {"EON Steel"}},
    {"EON Core", "Suunto", {"EON Core"}},
    {"Suunto D5", "Suunto", {"D5"}},
    {"G2 TEK", "Scubapro", {"G2 TEK"}},
    {"G2", "Scubapro", {"G2", "G2 Console"}},
    {"HUD", "Scubapro", {"G2 HUD"}},
    {"G3", "Scubapro", {"G3"}},
    {"Galileo 3", "Scubapro", {"G3"}},
    {"Aladin", "Scubapro", {}},
    {"A1", "Scubapro", {"Aladin A1"}},
    {"A2", "Scubapro", {"Aladin A2"}},
    {"Luna 2.0 AI", "Scubapro", {"Luna 2.0 AI"}},
    {"Luna 2.0", "Scubapro", {"Luna 2.0"}},
    {"Mares Genius", "Mares", {"Genius"}},
    {"Sirius", "Mares", {"Sirius"}},
    {"Quad Ci", "Mares", {"Quad Ci"}},
    {"Quad", "Mares", {"Quad"}},
    {"Puck4", "Mares", {}},
    {"Puck Lite", "Mares", {}},
    {"Mares", "Mares", {}},  // the BlueLink Pro adapter: any of its models behind it
    {"COSMIQ", "Deepblu", {}},
    {"S1", "Oceans", {}},
    {"McLean Extreme", "McLean", {}},
    {"DiveComputer", "Tecdiving", {}},
};

}  // namespace

bool BleNames::guess(const std::string& name, BleModelGuess& out) {
    // Cleared first, so no field of an earlier guess survives a call that returns false.
    out = BleModelGuess();
    if (startsWith(name, "OSTC")) {
        // Suffixes match without case; any rest the branches below do not start with, the empty
        // one too, gets the final product.
        const std::string rest = name.substr(4);
        out.vendor = "Heinrichs Weikamp";
        if (startsWith(rest, "3")) out.products = {"OSTC Plus"};
        else if (startsWith(rest, "s#") || startsWith(rest, "s ")) out.products = {"OSTC Sport"};
        else if (startsWith(rest, "4-")) out.products = {"OSTC 4"};
        else if (startsWith(rest, "5-")) out.products = {"OSTC 5"};
        else if (startsWith(rest, "2-")) out.products = {"OSTC 2N"};
        else out.products = {"OSTC 2"};
        return true;
    }
    for (const char* p : {"DS", "IX5M", "RATIO-"}) {
        const size_t n = std::char_traits<char>::length(p);
        // RATIO- is six characters long, so that form needs a twelve-character name; products stay
        // empty, so only the vendor narrows.
        if (startsWith(name, p) && allDigits(name, n, 6)) {
            // A serial number alone: any model of the maker.
            out.vendor = "Ratio";
            return true;
        }
    }
    // Runs after the serial forms, so "DS123456", which is also two capitals and six digits, stays
    // a serial. The first letter is the high byte: "AB123456" gives 0x41 << 8 | 0x42 = 16706.
    if (name.size() == 8 && std::isupper(static_cast<unsigned char>(name[0])) &&
        std::isupper(static_cast<unsigned char>(name[1])) && allDigits(name, 2, 6)) {
        out.pelagicModel = (static_cast<unsigned char>(name[0]) << 8) | static_cast<unsigned char>(name[1]);
        return true;
    }
    // Compiled once; regex_match needs the whole name, the group is 1 to 99 without a leading zero
    // and the hex is lowercase only, so stoi always gets one or two digits.
    static const std::regex cressi("^([1-9][0-9]?)_[0-9a-f]{4}$");
    std::smatch m;
    if (std::regex_match(name, m, cressi)) {
        out.vendor = "Cressi";
        out.cressiModel = std::stoi(m[1].str());
        return true;
    }
    // The first prefix a name starts with wins, compared without case, which is why longer
    // prefixes come first.
    for (const auto& p : prefixes) {
        if (startsWith(name, p.prefix)) {
            out.vendor = p.vendor;
            out.products = p.products;
            return true;
        }
    }
    return false;
}

bool BleNames::fits(const BleModelGuess& guess, const std::string& vendor,
                    const std::string& product, unsigned int model) {
    // A model-code guess decides alone; vendor and products are not compared.
    if (guess.pelagicModel != 0) return model == guess.pelagicModel;
    if (!guess.vendor.empty() && !same(guess.vendor, vendor)) return false;
    if (guess.cressiModel >= 0) return model == static_cast<unsigned int>(guess.cressiModel);
    // Only a vendor known: any of its products fits.
    if (guess.products.empty()) return true;
    for (const std::string& p : guess.products)
        if (same(p, product)) return true;
    return false;
}

bool BleNames::fitsMaker(const BleModelGuess& guess, const std::string& vendor, unsigned int model) {
    if (guess.pelagicModel != 0) return model == guess.pelagicModel;
    // An empty vendor never fits the maker.
    return !guess.vendor.empty() && same(guess.vendor, vendor);
}
