#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "computers/ComputerStatus.h"
#include "computers/ComputerSupport.h"
#include "core/NRException.h"

// Raised by a driver that stopped because cancel() was called; the job uploads nothing then.
class DownloadCancelled : public NRException {
public:
    DownloadCancelled() : NRException("Download cancelled") {}
};

// A dive computer driver. The upload job runs get_all_dives on its worker thread while the
// windows poll get_status and may call cancel from the main thread.
class Computer {
public:
    // Appends the dive document of every dive in the computer to xml; failures throw.
    virtual int _get_all_dives(std::string& xml);
    // Replaces dump with the raw memory as upper-case hex.
    virtual int _dump(std::string& dump);
    virtual ~Computer();
    virtual ComputerStatus get_status();
    // Asks the download to stop at its next packet or block; returns at once, from any thread.
    // A request made before the download starts is kept: that download stops at once.
    virtual void cancel();
    bool cancel_requested() const { return m_cancel.load(); }

    int get_all_dives(std::string& xml);

    // Only new dives. Given the computer's serial number, the lookup answers the fingerprint of
    // the newest dive already taken from it (empty: none, download all). Set before a download;
    // without it the driver neither reads the computer's identity nor stops early.
    using KnownDiveLookup = std::function<std::string(const std::string& serial)>;
    void set_known_dive_lookup(KnownDiveLookup lookup);

    // What the last download learnt: the serial number ("" when not read), the fingerprint and
    // date ("YYYY-MM-DD HH:MM") of the newest dive it delivered (empty when none), and whether
    // it stopped at the known dive.
    std::string serial_number() const;
    std::string newest_fingerprint() const;
    std::string newest_dive_time() const;
    bool reached_known_dive() const;
    // The type key of the model the last download found the computer to be, when that is
    // another model of the chosen one's family; empty otherwise.
    std::string model_read() const;

    // What a Bluetooth computer asks of the diver and keeps between downloads. askPin shows the
    // device's name and returns the PIN the diver typed ("" when they declined); it may block
    // the download's thread until they answer. readSecret/storeSecret keep a device's access
    // code (text) under a key naming the device. Unset members: no PIN, nothing kept.
    struct DeviceSecrets {
        std::function<std::string(const std::string& device)> askPin;
        std::function<std::string(const std::string& key)> readSecret;
        std::function<void(const std::string& key, const std::string& value)> storeSecret;
    };
    void set_device_secrets(DeviceSecrets secrets) { m_secrets = std::move(secrets); }
    const DeviceSecrets& device_secrets() const { return m_secrets; }

protected:
    // Throws DownloadCancelled once cancel() was called; drivers call it between exchanges.
    void check_cancel() const;

    bool wants_identity() const { return static_cast<bool>(m_lookup); }
    // Records the serial number and returns the known dive's fingerprint for it.
    std::string identify(const std::string& serial);
    // A dive about to be delivered; the first of a download is its newest.
    void note_dive(const std::string& fingerprint, const std::string& when);
    void note_known_dive_reached();
    // The computer said it is this model (a type key), not the one chosen.
    void note_model_read(const std::string& type);
    // False for a driver whose library compares the fingerprints out of its sight.
    bool decides_match = true;
    bool known_dive_given() const;

private:
    void start_download();

    std::atomic<bool> m_cancel{false};
    KnownDiveLookup m_lookup;
    DeviceSecrets m_secrets;
    mutable std::mutex m_known_lock;
    std::string m_serial;
    std::string m_known;
    std::string m_newest;
    std::string m_newest_time;
    bool m_reached = false;
    std::string m_model_read;
};
