#pragma once
#include <string>
#include <vector>

// The model a dive computer's advertised Bluetooth LE name points to. Fields left empty (or
// zero / negative) do not narrow.
struct BleModelGuess {
    std::string vendor;
    std::vector<std::string> products;  // every product that advertises this name, likeliest first
    unsigned int pelagicModel = 0;       // two letters of the name as the model number
    int cressiModel = -1;

    // Whether the name tells the model, not only its maker.
    bool tellsModel() const { return !products.empty() || pelagicModel != 0 || cressiModel >= 0; }
};

// Reads models out of advertised names: for 0.7 and 0.8, whose library has no name filter, the
// only guide to a name's family; with 0.9 the guide to which model of the family a name is.
class BleNames {
public:
    // False when the name says nothing the table knows.
    static bool guess(const std::string& name, BleModelGuess& out);
    // Whether a guess fits a descriptor's vendor, product and model number.
    static bool fits(const BleModelGuess& guess, const std::string& vendor,
                     const std::string& product, unsigned int model);
    // Whether a guess fits the descriptor's maker: the same vendor, or for the Pelagic names
    // (which carry a model code, never a vendor) the same model code.
    static bool fitsMaker(const BleModelGuess& guess, const std::string& vendor, unsigned int model);
};
