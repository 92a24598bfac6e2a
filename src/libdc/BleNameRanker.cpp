/*
 * Ranks an advertised name against a chosen descriptor. The constructor copies every library
 * descriptor into a Model and keeps, as extra filter descriptors, those with the chosen vendor and
 * product under another family or model code. match accepts a name through the library's BLE
 * filter over those descriptors. Without that filter, it accepts a name when the name table's
 * maker fits one of the chosen family's BLE models. An accepted name is Family, raised to Model
 * when a fitting table product is the chosen one; otherwise probably names the best other fit.
 */
#include "libdc/BleNameRanker.h"

#include <strings.h>

#include "libdc/BleNames.h"

namespace {

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

BleNameRanker::BleNameRanker(const libdivecomputer_t& libdc, dc_descriptor_t* chosen) : m_libdc(libdc) {
    m_chosen = describe(chosen);
    m_filters.push_back(chosen);
    dc_iterator_t* made = nullptr;
    // Without an iterator, or when it fails, m_models stays empty and only the chosen descriptor
    // filters; the table path then accepts nothing.
    if (!libdc.dc_descriptor_iterator || libdc.dc_descriptor_iterator(&made) != DC_STATUS_SUCCESS) return;
    const LibdcPtr<dc_iterator_t> iterator = libdcOwn(libdc, made);
    dc_descriptor_t* next = nullptr;
    while (libdc.dc_iterator_next(iterator.get(), &next) == DC_STATUS_SUCCESS) {
        // Descriptors not moved into m_owned are freed at the end of this pass; describe has
        // already copied their strings.
        LibdcPtr<dc_descriptor_t> d = libdcOwn(libdc, next);
        Model m = describe(d.get());
        // A model listed under several descriptors (several model codes) is all of them.
        if (sameProduct(m) && (m.family != m_chosen.family || m.model != m_chosen.model)) {
            m_filters.push_back(d.get());
            m_owned.push_back(std::move(d));
        }
        m_models.push_back(std::move(m));
    }
}

BleNameRanker::Model BleNameRanker::describe(dc_descriptor_t* d) const {
    Model m;
    const char* vendor = m_libdc.dc_descriptor_get_vendor(d);
    const char* product = m_libdc.dc_descriptor_get_product(d);
    m.vendor = vendor ? vendor : "";
    m.product = product ? product : "";
    m.family = static_cast<unsigned int>(m_libdc.dc_descriptor_get_type(d));
    // Libraries without a model getter give every model 0.
    m.model = m_libdc.dc_descriptor_get_model ? m_libdc.dc_descriptor_get_model(d) : 0;
    m.transports = m_libdc.dc_descriptor_get_transports(d);
    return m;
}

bool BleNameRanker::sameProduct(const Model& m) const {
    return same(m.vendor, m_chosen.vendor) && same(m.product, m_chosen.product);
}

BleNameRanker::Match BleNameRanker::match(const std::string& name) const {
    Match out;
    if (name.empty()) return out;
    BleModelGuess guess;
    const bool known = BleNames::guess(name, guess);
    bool accepted = false;
    if (m_libdc.dc_descriptor_filter) {
        for (dc_descriptor_t* d : m_filters)
            accepted = accepted || m_libdc.dc_descriptor_filter(d, DC_TRANSPORT_BLE, name.c_str()) == 1;
    } else if (known) {
        // The table's family: a maker (or model code) it names among the chosen family's models.
        for (const Model& m : m_models)
            if ((m.transports & DC_TRANSPORT_BLE) && m.family == m_chosen.family &&
                BleNames::fitsMaker(guess, m.vendor, m.model))
                accepted = true;
    }
    if (!accepted) return out;
    out.rank = Rank::Family;
    if (!known || !guess.tellsModel()) return out;
    // The likeliest of the table's products for the name, one of the chosen family first.
    const Model* probable = nullptr;
    size_t probableScore = 0;
    for (const Model& m : m_models) {
        if (!(m.transports & DC_TRANSPORT_BLE) || !BleNames::fits(guess, m.vendor, m.product, m.model)) continue;
        if (sameProduct(m)) {
            out.rank = Rank::Model;
            out.probably.clear();
            return out;
        }
        size_t order = 0;
        while (order < guess.products.size() && !same(guess.products[order], m.product)) ++order;
        // order is the product's place in the guess's list, or the list's size when it is absent;
        // another family adds 100. With products {"A","B"}, a same-family B scores 1 and another
        // family's A scores 100; ties keep the first model listed.
        const size_t score = (m.family == m_chosen.family ? 0 : 100) + order;
        if (!probable || score < probableScore) {
            probable = &m;
            probableScore = score;
        }
    }
    if (probable) out.probably = probable->vendor + " " + probable->product;
    return out;
}
