/*
 * The base dive computer driver: get_all_dives clears the previous download's record, runs the
 * driver's _get_all_dives, then logs when a known dive was given but never reached. While it runs,
 * the driver reports through identify, note_dive, note_known_dive_reached and note_model_read. The
 * getters read those values under the same m_known_lock, since other threads may ask. The cancel
 * flag is atomic and is set only by cancel().
 */
#include "computers/Computer.h"

#include "core/Logger.h"

// A driver that does not override this gets -1.
int Computer::_get_all_dives(std::string&) { return -1; }

int Computer::_dump(std::string&) { return -1; }

Computer::~Computer() {}

ComputerStatus Computer::get_status() { return ComputerStatus(); }

// Nothing here or in start_download clears the flag, so every later get_all_dives on this object
// throws.
void Computer::cancel() { m_cancel = true; }

void Computer::check_cancel() const {
    if (!m_cancel.load()) return;
    LOG_INFO("Download cancelled");
    throw DownloadCancelled();
}

int Computer::get_all_dives(std::string& xml) {
    // Checked before the reset, so an early cancel leaves the last download's record untouched.
    check_cancel();
    start_download();
    int rc = _get_all_dives(xml);
    std::lock_guard<std::mutex> lock(m_known_lock);
    // A known fingerprint was given but never matched, and this driver makes the comparison
    // itself.
    if (!m_known.empty() && !m_reached && decides_match)
        LOG_INFO("The last dive known from computer %s is not on it (a memory reset or another "
                 "computer): all its dives were downloaded",
                 m_serial.c_str());
    return rc;
}

void Computer::set_known_dive_lookup(KnownDiveLookup lookup) { m_lookup = std::move(lookup); }

void Computer::start_download() {
    std::lock_guard<std::mutex> lock(m_known_lock);
    m_serial.clear();
    m_known.clear();
    m_newest.clear();
    m_newest_time.clear();
    m_reached = false;
    m_model_read.clear();
}

std::string Computer::identify(const std::string& serial) {
    // The lookup runs before the lock is taken, so the lock is not held while it runs.
    std::string known = m_lookup ? m_lookup(serial) : std::string();
    std::lock_guard<std::mutex> lock(m_known_lock);
    m_serial = serial;
    m_known = known;
    LOG_INFO("Computer serial number %s; %s", serial.c_str(),
             known.empty() ? "downloading all dives" : "downloading the dives after the last known one");
    return known;
}

void Computer::note_dive(const std::string& fingerprint, const std::string& when) {
    std::lock_guard<std::mutex> lock(m_known_lock);
    // Only the first non-empty fingerprint is kept: with deliveries A then B, the newest stays A.
    if (!m_newest.empty() || fingerprint.empty()) return;
    m_newest = fingerprint;
    m_newest_time = when;
}

void Computer::note_known_dive_reached() {
    std::lock_guard<std::mutex> lock(m_known_lock);
    m_reached = true;
    LOG_INFO("Reached the last dive known from computer %s", m_serial.c_str());
}

void Computer::note_model_read(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_known_lock);
    m_model_read = type;
}

std::string Computer::model_read() const {
    std::lock_guard<std::mutex> lock(m_known_lock);
    return m_model_read;
}

bool Computer::known_dive_given() const {
    std::lock_guard<std::mutex> lock(m_known_lock);
    return !m_known.empty();
}

std::string Computer::serial_number() const {
    std::lock_guard<std::mutex> lock(m_known_lock);
    return m_serial;
}

std::string Computer::newest_fingerprint() const {
    std::lock_guard<std::mutex> lock(m_known_lock);
    return m_newest;
}

std::string Computer::newest_dive_time() const {
    std::lock_guard<std::mutex> lock(m_known_lock);
    return m_newest_time;
}

bool Computer::reached_known_dive() const {
    std::lock_guard<std::mutex> lock(m_known_lock);
    return m_reached;
}
