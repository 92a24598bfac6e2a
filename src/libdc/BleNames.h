#pragma once
#include <string>

// The model a dive computer's advertised Bluetooth LE name points to. Fields left empty (or
// zero / negative) do not narrow.
struct BleModelGuess {
    std::string vendor;
    std::string product;
    unsigned int pelagicModel = 0;  // two letters of the name as the model number
    int cressiModel = -1;
};

// Reads models out of advertised names, for libraries that cannot (0.7, 0.8) and to tell apart
// the models of one family that the library's own filter lets through together (0.9).
class BleNames {
public:
    // False when the name says nothing the table knows.
    static bool guess(const std::string& name, BleModelGuess& out);
    // Whether a guess fits a descriptor's vendor, product and model number.
    static bool fits(const BleModelGuess& guess, const std::string& vendor,
                     const std::string& product, unsigned int model);
};
