#pragma once
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "computers/Computer.h"
#include "native/Device.h"
#include "native/DiveData.h"

// The native driver of the Mares M2: reads its memory over the M2's ASCII protocol (commands
// and answers framed by '<' and '>', numbers in uppercase hex, an additive checksum) and
// writes every dive found as the dive document.
class ComputerMares : public Computer {
public:
    // Opens the serial port at port, or the emulated computer when port is empty.
    explicit ComputerMares(const std::string& port);
    // Drives a device of the caller's making and takes ownership of it.
    explicit ComputerMares(Device* device);
    ~ComputerMares() override;

    int _get_all_dives(std::string& xml) override;
    ComputerStatus get_status() override;

    static const ComputerSupportList* support();

    // Sum of the byte values modulo 256.
    static unsigned char generate_crc(const unsigned char* bytes, int count);
    // The 12-character memory-read command.
    static std::string read_command(int address, int count);

    bool send_command(const unsigned char* bytes, int count);
    // One memory read: the 2 x count data characters, undecoded, into buffer. 0 on success,
    // or the failed device read's result. A time-out (the device raises) is asked again after
    // reopening the port, a damaged answer (checksum or end marker) after a pause and an input
    // flush; five attempts in all, then it raises.
    int read(int address, unsigned char* buffer, int count);

    // Walks the logbook newest first from the computer's newest slot, each dive's samples
    // ending where the next newer one's start in the profile ring, and stops at a blank slot,
    // at a profile the ring no longer holds, or at the known dive. Appends the dives found to
    // records oldest first.
    int list_dives(std::vector<DiveData>& records);
    void format_dives(const std::vector<DiveData>& records, std::string& xml);

    // The profile ring, [0x0B30, 0x4000).
    static constexpr int PROFILE_ADDRESS = 0x0B30;
    static constexpr int PROFILE_END = 0x4000;

private:
    void init();
    // One exchange of read(): 0, -4 for a damaged answer, or a device read's negative result;
    // raises on a time-out or a short answer.
    int read_once(const std::string& command, unsigned char* buffer, unsigned int data_chars);
    // read() that must succeed: a failed read ends the download rather than skip dives.
    void read_or_fail(int address, unsigned char* buffer, int count);

    // One dive of the logbook: where its samples sit in the profile ring.
    struct LogEntry {
        DiveData dive;
        int samples = 0;
        int profile_start = 0;  // ring address of the first sample
    };
    // The logbook walk of list_dives: the dives found, newest first, each noted.
    std::vector<LogEntry> read_logbook();
    // The dive of one logbook slot's text.
    LogEntry logbook_entry(const unsigned char* header, int samples, int profile_start);
    // Decodes a dive's samples into it; blocks keeps the ring's blocks (as text) read so far.
    void read_samples(LogEntry& entry, std::map<int, std::string>& blocks);
    // The two characters of the ring byte at address, reading its block once.
    std::pair<char, char> profile_byte(std::map<int, std::string>& blocks, int address);
    // Raises the percent shown, never past 99 before the end.
    void set_percent(int percent);

    Device* device;
    ComputerStatus status;
    // The windows poll status from their thread while the download writes it.
    std::mutex status_lock;

    static ComputerSupportList* support_list;
};
