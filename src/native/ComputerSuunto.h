#pragma once
#include <cstddef>
#include <mutex>
#include <string>

#include "computers/Computer.h"
#include "native/Device.h"
#include "native/DiveData.h"

// Dive layouts of the Suunto Vyper family, as the model byte selects them.
enum ComputerModel {
    MODEL_UNKNOWN = 0,
    MODEL_SPYDER_OLD = 1,
    MODEL_SPYDER_NEW = 2,
    MODEL_STINGER = 3,
    MODEL_VYPER = 4,
    MODEL_MOSQUITO = 5,
    MODEL_COBRA = 6,
    MODEL_VYTEC = 7
};

// The native driver of the Suunto Vyper family, over the interface cable or the emulator.
class ComputerSuunto : public Computer {
public:
    // The most a single dive can hold: the computer's whole profile memory.
    static const int DIVE_CAPACITY = 8192;
    // The fewest bytes a dive needs for the fixed header plus one profile byte.
    static const int MIN_DIVE_SIZE = 15;
    // The Vyper layout's profile ring, [0x0071, 0x2000): no download carries more.
    static const int RING_SIZE = 8079;

    // An empty port selects the emulated computer.
    explicit ComputerSuunto(const std::string& port);
    ~ComputerSuunto() override;

    int _get_all_dives(std::string& xml) override;
    ComputerStatus get_status() override;

    static const ComputerSupportList* support();

    static unsigned char generate_crc(const unsigned char* bytes, int count);

    void send_command(const unsigned char* bytes, int count);
    void read(int address, unsigned char* buffer, int count);
    // One dive, in the order the computer sends it: full packets until a shorter one or a
    // second of silence. 0 when the computer reports the end of its memory.
    int get_dive(unsigned char command, unsigned char* buffer, int capacity);
    ComputerModel _get_model();

    // Fills record from the n bytes of one dive. False (record untouched) when n is too short
    // for the layout.
    static bool parse_dive(const unsigned char* bytes, int n, ComputerModel model,
                           DiveData& record);
    // Appends one DIVE element for a decoded dive.
    static void format_dive(const DiveData& record, std::string& xml);

    Device* device = nullptr;
    ComputerStatus status;
    // The windows poll status from their thread while the download writes it.
    std::mutex status_lock;

protected:
    // The computer needs this pause between exchanges; a fuzzing harness skips it.
    virtual void pause_before_command();

    // Reads the model and serial number (one 20-byte read at 0x16, as the library does) and
    // returns the serial number; also sets where the fingerprint sits in a dive.
    std::string read_identity();
    // The 5 date bytes that identify a dive, in stored order; empty when the dive is too short.
    std::string fingerprint_of(const unsigned char* bytes, int n) const;

private:
    // Reads the dives newest first, up to the one already sent, into the document.
    void read_dives(std::string& document);
    // Waits up to slices read time-outs for one byte, checking for a cancel between them.
    int wait_byte(unsigned char& byte, int slices);
    // Adds packet bytes to the download's progress.
    void count_received(int bytes);

    int received_bytes = 0;
    // Offset of the fingerprint in a dive as stored: 9 on the Vyper layout, 6 on the Spyder's.
    int fingerprint_offset = 9;
    static ComputerSupportList* support_list;
};
