#pragma once
#include <string>
#include <vector>

#include "libdc/LibdcDeleter.h"
#include "libdc/LibdcLibrary.h"

// Sorts advertised Bluetooth LE names for a chosen model. Families of dive computers share one
// filter in the library (0.9) and several advertise no model at all, so a name the library
// takes for the model's family is never hidden: those our table says are the model itself come
// first, the rest of the family after them. Without the library's filter (0.7, 0.8) the table
// decides the family.
class BleNameRanker {
public:
    enum class Rank { None, Model, Family };
    struct Match {
        Rank rank = Rank::None;
        std::string probably;  // "Shearwater Perdix": the model the table takes a family name for
    };

    // Reads the library's models once; chosen stays the caller's.
    BleNameRanker(const libdivecomputer_t& libdc, dc_descriptor_t* chosen);
    BleNameRanker(const BleNameRanker&) = delete;
    BleNameRanker& operator=(const BleNameRanker&) = delete;

    Match match(const std::string& name) const;

private:
    struct Model {
        std::string vendor, product;
        unsigned int family = 0, model = 0, transports = 0;
    };
    Model describe(dc_descriptor_t* descriptor) const;
    bool sameProduct(const Model& m) const;

    const libdivecomputer_t& m_libdc;
    Model m_chosen;
    std::vector<Model> m_models;               // every model of the library
    std::vector<dc_descriptor_t*> m_filters;   // the chosen model's descriptors, for the filter
    std::vector<LibdcPtr<dc_descriptor_t>> m_owned;  // those of them taken from the iterator
};
