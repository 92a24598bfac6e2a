/*
 * Downloads the dives of a Mares M2 over its text protocol. read() sends a command framed by '<'
 * and '>' and checks the answer's additive checksum and its closing '>'; it retries reads that
 * time out or come back damaged. read_logbook() walks the 50 header slots newest first and places
 * each dive's samples back from the profile ring's end pointer. read_samples() then decodes those
 * samples oldest first through a shared block cache, so each 64-byte ring block is fetched only
 * once. Progress is kept in status under status_lock, 0 to 48 for the logbook and 49 to 98 for the
 * samples, and format_dives() writes the collected dives as the XML dive document.
 */
#include "native/ComputerMares.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include <boost/format.hpp>

#include "computers/DiveDocument.h"
#include "core/Encoding.h"
#include "core/Logger.h"
#include "native/DeviceMares.h"
#include "native/DeviceMaresEmu.h"

ComputerSupportList* ComputerMares::support_list = nullptr;

namespace {
constexpr int ATTEMPTS = 5;
constexpr int SERIAL_ADDRESS = 0x0008;
constexpr int END_POINTER_ADDRESS = 0x008A;
constexpr int HEADER_FIRST = 0x0100;
constexpr int HEADER_END = 0x0B00;
constexpr int HEADER_SIZE = 52;
constexpr int PROFILE_BLOCK = 64;
// The logbook's slots, all of them read whatever they hold.
constexpr int HEADER_SLOTS = 50;
// 0x0100 + 49 × 52 = 0x0AF4 lies below 0x0B00, while 0x0100 + 50 × 52 = 0x0B28 reaches it, so the
// 50th slot is the last one that starts inside the logbook.
static_assert(HEADER_FIRST + (HEADER_SLOTS - 1) * HEADER_SIZE < HEADER_END &&
                  HEADER_FIRST + HEADER_SLOTS * HEADER_SIZE >= HEADER_END,
              "the slot loop reads exactly the logbook's slots");
// Before asking again for a damaged block.
constexpr int RETRY_PAUSE_MS = 100;

std::string dump_of(const unsigned char* bytes, size_t count) { return hex_dump(bytes, count); }

// Numbers are in upper-case hex; any other character, lower case too, reads as 0.
int digit(unsigned char c) { return std::islower(c) ? 0 : std::max(hex_digit(c), 0); }

// Byte i of a memory read's text, two characters a byte.
int byte_of(const unsigned char* text, int i) {
    // Each byte is two characters, high nibble first: "8A" gives 8 × 16 + 10 = 138.
    return digit(text[2 * i]) * 16 + digit(text[2 * i + 1]);
}
}  // namespace

// An empty port selects the emulated computer; either device is owned here and deleted in the
// destructor.
ComputerMares::ComputerMares(const std::string& port) : device(nullptr) {
    LOG_INFO("Creating Mares device on %s", port.c_str());
    if (port.empty())
        device = new DeviceMaresEmu();
    else
        device = new DeviceMares(port);
    init();
}

ComputerMares::ComputerMares(Device* dev) : device(dev) { init(); }

void ComputerMares::init() {
    status = ComputerStatus(-1, -1, 0, 0);
}

ComputerMares::~ComputerMares() { delete device; }

ComputerStatus ComputerMares::get_status() {
    std::lock_guard<std::mutex> lock(status_lock);
    return status;
}

// The list is built on the first call and kept from then on.
const ComputerSupportList* ComputerMares::support() {
    if (support_list == nullptr) {
        support_list = new ComputerSupportList();
        support_list->push_back(
            ComputerSupport("Mares", "M2 (NR internal driver)", "MARES", {"tty.SLAB_USBtoUART"}));
        support_list->push_back(ComputerSupport("Mares", "M2 Emulator", "MARES EMU",
                                                {ComputerSupport::NO_PORT_NEEDED}));
    }
    return support_list;
}

// A plain byte sum cut to 8 bits; callers apply it to ASCII characters, not to decoded values.
unsigned char ComputerMares::generate_crc(const unsigned char* bytes, int count) {
    unsigned int sum = 0;
    for (int i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<unsigned char>(sum % 256);
}

std::string ComputerMares::read_command(int address, int count) {
    // Twelve characters plus the terminator: '<', "51", the address's low byte, its high byte, the
    // count and the checksum as two hex digits each, then '>'.
    char command[13];
    std::snprintf(command, sizeof(command), "<51%02X%02X%02X%02X>", address & 0xFF,
                  (address >> 8) & 0xFF, count & 0xFF, 0);
    // The first pass only lays out the eight characters after '<' ("51", address, count), which
    // are what the checksum covers. For example, address 0x008A with count 3 gives "<518A000300>";
    // those eight characters sum to 418, so the checksum is 418 % 256 = 0xA2 and the command
    // becomes "<518A0003A2>".
    const unsigned char crc = generate_crc(reinterpret_cast<unsigned char*>(command + 1), 8);
    std::snprintf(command, sizeof(command), "<51%02X%02X%02X%02X>", address & 0xFF,
                  (address >> 8) & 0xFF, count & 0xFF, crc);
    return command;
}

bool ComputerMares::send_command(const unsigned char* bytes, int count) {
    const std::string dump = dump_of(bytes, static_cast<size_t>(count));
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    LOG_INFO("Sending command to Mares : %s", dump.c_str());
    LOG_INFO("Cleartext sent to Mares : %s", text.c_str());
    device->write_serial(bytes, count);
    return true;
}

int ComputerMares::read(int address, unsigned char* buffer, int count) {
    const std::string command = read_command(address, count);
    // The answer carries each byte as two hex characters, so buffer must hold 2 × count bytes.
    const unsigned int data_chars = 2u * static_cast<unsigned int>(count);

    LOG_INFO("Reading from Mares");
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        check_cancel();
        int result;
        try {
            LOG_DEBUG("Read attempt #%d", attempt);
            result = read_once(command, buffer, data_chars);
        } catch (const NRException&) {
            LOG_DEBUG("Error while reading");
            // A time-out on the last attempt propagates; earlier ones close and reopen the port,
            // so the next attempt starts on a fresh line.
            if (attempt == ATTEMPTS - 1) throw;
            device->close();
            device->open();
            continue;
        }
        // Zero and the device's own negative results end the loop at once; only -4, a damaged
        // answer, is asked again.
        if (result != -4) return result;
        if (attempt == ATTEMPTS - 1) {
            const std::string message = DiveDocument::format(
                "The dive computer sent damaged data several times at address 0x%04X; check the "
                "cable and try again.",
                address);
            LOG_ERROR("%s", message.c_str());
            throw NRException(message);
        }
        // As after a time-out: the computer may not be ready yet, or noise is waiting.
        LOG_WARNING("Damaged answer at 0x%04X; asking again", address);
        std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
        device->flush_input();
    }
    return -4;  // not reached: the last attempt returns or throws
}

int ComputerMares::read_once(const std::string& command, unsigned char* buffer,
                             unsigned int data_chars) {
    const unsigned char* cmd = reinterpret_cast<const unsigned char*>(command.data());
    std::string dump = "Data read :";
    // A short answer is a time-out: the rest of it is not coming.
    auto take = [&](unsigned char* into, unsigned int wanted) {
        int got = device->read_serial(into, wanted, 10);
        if (got >= 0 && static_cast<unsigned int>(got) < wanted) {
            LOG_INFO("Short answer (%d of %u characters) - %s", got, wanted, dump.c_str());
            throw NRException("Timeout while reading Mares device");
        }
        return got;
    };

    send_command(cmd, static_cast<int>(command.size()));

    // The computer first sends 13 characters, which are logged but not checked.
    unsigned char echo[13] = {};
    int result = take(echo, sizeof(echo));
    if (result < 0) {
        LOG_INFO("Error reading (%d) - %s", result, dump.c_str());
        return result;
    }
    dump += dump_of(echo, sizeof(echo));

    result = take(buffer, data_chars);
    if (result < 0) {
        LOG_INFO("Error reading (%d) - %s", result, dump.c_str());
        return result;
    }
    dump += dump_of(buffer, data_chars);

    unsigned char crc[2] = {};
    result = take(crc, sizeof(crc));
    if (result < 0) {
        LOG_INFO("Error reading (%d) - %s", result, dump.c_str());
        return result;
    }
    dump += dump_of(crc, sizeof(crc));

    const unsigned int computed = generate_crc(buffer, static_cast<int>(data_chars));
    // The received checksum is two hex characters, compared with the sum of the data characters as
    // they were sent: data "0102" sums 48 + 49 + 48 + 50 = 195, so it must arrive as "C3".
    const unsigned int received = digit(crc[0]) * 16u + digit(crc[1]);

    unsigned char end = 0;
    // The closing '>' is taken with a single read; a byte that is missing or different counts as
    // damage, just like a checksum mismatch.
    const int end_result = device->read_serial(&end, 1, 0);
    dump += dump_of(&end, 1);

    const std::string text(reinterpret_cast<const char*>(buffer), data_chars);
    if (computed != received || end_result <= 0 || end != '>') {
        LOG_INFO("CRC Error -- %s", dump.c_str());
        LOG_INFO("CRC calculated : %02X - CRC read (string) : %.2s - CRC read (int) : %2X",
                 computed, reinterpret_cast<const char*>(crc), received);
        LOG_INFO("Text Data read -- %s", text.c_str());
        return -4;
    }
    LOG_INFO("Data read correctly -- %s", dump.c_str());
    LOG_INFO("Text Data read correctly -- %s", text.c_str());
    return 0;
}

void ComputerMares::read_or_fail(int address, unsigned char* buffer, int count) {
    const int result = read(address, buffer, count);
    // Any nonzero result, including the device's own negative codes, becomes an exception that
    // names the address.
    if (result != 0)
        NR_THROW("The dive computer did not answer the read at address 0x%04X (%d); check the cable "
                 "and try again.",
                 address, result);
}

void ComputerMares::set_percent(int percent) {
    std::lock_guard<std::mutex> lock(status_lock);
    // Only ever raises the percent and caps it at 99, so neither phase's estimate moves the bar
    // back, and 100 is left to _get_all_dives.
    status.percent = std::max(status.percent, std::min(percent, 99));
}

int ComputerMares::list_dives(std::vector<DiveData>& records) {
    {
        std::lock_guard<std::mutex> lock(status_lock);
        status.dives_read = 0;
        // The total stays -1 until the logbook walk has counted the dives.
        status.dives_total = -1;
    }
    std::vector<LogEntry> entries = read_logbook();
    const int total = static_cast<int>(entries.size());
    {
        std::lock_guard<std::mutex> lock(status_lock);
        status.dives_total = total;
    }
    LOG_INFO("%d dives to read", total);

    // The samples, oldest dive first, in 64-byte blocks of the ring read once each.
    std::map<int, std::string> blocks;
    // Entries come newest first, so walking k down from total - 1 appends the records oldest
    // first.
    for (int k = total - 1; k >= 0; --k) {
        check_cancel();
        // Samples cover 49 to 98: with 4 dives the bar shows 49, 61, 74 and 86 before each dive.
        set_percent(49 + 50 * (total - 1 - k) / std::max(total, 1));
        LogEntry& e = entries[static_cast<size_t>(k)];
        read_samples(e, blocks);
        records.push_back(e.dive);
        std::lock_guard<std::mutex> lock(status_lock);
        status.dives_read += 1;
    }
    std::lock_guard<std::mutex> lock(status_lock);
    LOG_INFO("Found %d dives", status.dives_read);
    return 0;
}

std::vector<ComputerMares::LogEntry> ComputerMares::read_logbook() {
    std::string known;
    // When wants_identity() holds, the two-byte serial (high byte first) goes to identify(), and
    // the result is matched against each slot's fingerprint.
    if (wants_identity()) {
        unsigned char serial[4];
        read_or_fail(SERIAL_ADDRESS, serial, 2);
        known = identify(std::to_string(byte_of(serial, 0) << 8 | byte_of(serial, 1)));
    }
    unsigned char pointers[6];
    read_or_fail(END_POINTER_ADDRESS, pointers, 3);
    // The end pointer is two bytes, high first, followed by the index of the newest slot.
    const int pointer = byte_of(pointers, 0) << 8 | byte_of(pointers, 1);
    const int newest = byte_of(pointers, 2);
    LOG_INFO("End of profile 0x%04X, newest dive in slot %d", pointer, newest);

    const bool erased = pointer == 0xFFFF && newest == 0xFF;  // a computer never used
    // Any other pointer outside the ring, or a slot index past 49, stops the download instead of
    // reading a misplaced logbook.
    if (!erased && (pointer < PROFILE_ADDRESS || pointer >= PROFILE_END || newest >= HEADER_SLOTS))
        NR_THROW("The dive computer's memory is not laid out as expected (end of profile 0x%04X, "
                 "newest dive in slot %d)",
                 pointer, newest);
    // Newest first, each dive's samples ending where the next newer one's start.
    std::vector<LogEntry> entries;
    // The ring holds 0x4000 - 0x0B30 = 13520 bytes. room counts how much of it the dives walked so
    // far may still use; a dive longer than that has had its start overwritten.
    const int ring = PROFILE_END - PROFILE_ADDRESS;
    int cur = pointer;
    int room = ring;
    for (int i = 0; i < HEADER_SLOTS && !erased; ++i) {
        check_cancel();
        set_percent(i * 49 / HEADER_SLOTS);
        // The slots form a ring too: with newest = 2 and i = 3, the slot is (2 - 3 + 50) % 50 =
        // 49, at 0x0100 + 49 × 52 = 0x0AF4.
        const int a = HEADER_FIRST + ((newest - i + HEADER_SLOTS) % HEADER_SLOTS) * HEADER_SIZE;
        unsigned char header[2 * HEADER_SIZE];
        read_or_fail(a, header, HEADER_SIZE);
        const char* h = reinterpret_cast<const char*>(header);
        LOG_INFO("Reading at %02X : %.104s", a, h);

        // Bytes 6 and 7 hold the sample count, high first; each sample takes two ring bytes.
        const int n = byte_of(header, 6) << 8 | byte_of(header, 7);
        LOG_INFO("nbsamples : %d (%X %X)", n, header[14], header[15]);
        if (n == 0xFFFF) break;  // a slot never written
        const int length = 2 * n;
        if (length > room) {
            LOG_INFO("The profile of the dive in slot at %02X was overwritten; the walk ends", a);
            break;
        }
        std::string fingerprint;
        // The fingerprint is the slot's first six decoded bytes, which include the date and time
        // fields that logbook_entry reads.
        for (int k = 0; k < 6; ++k) fingerprint += static_cast<char>(byte_of(header, k));
        // The match is tested before cur moves, and it ends the walk: older slots are not read.
        if (!known.empty() && fingerprint == known) {
            note_known_dive_reached();
            break;
        }
        // Moves back by the dive's length, wrapping at the ring start: from 0x0B40, 0x20 bytes
        // lead to 0x0B20, which is below 0x0B30, so cur becomes 0x0B20 + 13520 = 0x3FF0.
        cur -= length;
        if (cur < PROFILE_ADDRESS) cur += ring;
        room -= length;
        // A slot that fails the text check has still moved cur and room, so the dives before it
        // keep their place in the ring.
        if (std::strncmp(h, "07D", 3) != 0) {
            LOG_INFO("Slot at %02X is not a dive of this computer; skipped", a);
            continue;
        }
        entries.push_back(logbook_entry(header, n, cur));
        note_dive(fingerprint, entries.back().dive.date + " " + entries.back().dive.time.substr(0, 5));
    }
    return entries;
}

ComputerMares::LogEntry ComputerMares::logbook_entry(const unsigned char* header, int samples,
                                                     int profile_start) {
    LogEntry e;
    e.samples = samples;
    e.profile_start = profile_start;
    DiveData& dive = e.dive;
    const int year = 2000 + digit(header[3]);
    dive.date = DiveDocument::format("%04d-%02d-%02d", year, byte_of(header, 2), byte_of(header, 3));
    dive.time = DiveDocument::format("%02d:%02d:00", byte_of(header, 4), byte_of(header, 5));
    LOG_INFO("Currently on dive : %s %s", dive.date.c_str(), dive.time.c_str());
    // Bytes 8 and 9 give the depth in tenths, and integer division drops the fraction: 305 gives
    // 30.
    dive.max_depth = (byte_of(header, 8) << 8 | byte_of(header, 9)) / 10;
    // There is one sample per 20 s, so the duration is in whole minutes rounded down: 100 samples
    // are 2000 s, giving 33.
    dive.duration = samples * 20 / 60;
    dive.temperature = byte_of(header, 10);
    // Bytes 27 and 28, high byte first.
    dive.pres_start = byte_of(header, 27) << 8 | byte_of(header, 28);
    return e;
}

std::pair<char, char> ComputerMares::profile_byte(std::map<int, std::string>& blocks, int address) {
    // Blocks are counted from the ring start: address 0x0B75 is 69 bytes in, so it falls in block
    // 1 at offset 5.
    const int block = (address - PROFILE_ADDRESS) / PROFILE_BLOCK;
    auto it = blocks.find(block);
    if (it == blocks.end()) {
        LOG_INFO("+");
        const int first = PROFILE_ADDRESS + block * PROFILE_BLOCK;
        // The last block is short: it starts at 0x0B30 + 211 × 64 = 0x3FF0 and holds only the
        // ring's last 16 bytes.
        const int count = std::min(PROFILE_BLOCK, PROFILE_END - first);
        std::string text(2 * static_cast<size_t>(count), '\0');
        read_or_fail(first, reinterpret_cast<unsigned char*>(&text[0]), count);
        it = blocks.emplace(block, text).first;
    }
    // Each ring byte is two characters in the cached text, so offset 5 reads characters 10 and 11.
    const size_t at = 2 * static_cast<size_t>(address - PROFILE_ADDRESS - block * PROFILE_BLOCK);
    return std::make_pair(it->second[at], it->second[at + 1]);
}

void ComputerMares::read_samples(LogEntry& e, std::map<int, std::string>& blocks) {
    // Two bytes a sample, every 20 s: depth in decimetres over 10 bits, an alarm digit and flags.
    int address = e.profile_start;
    for (int i = 0; i < e.samples; ++i) {
        unsigned char c[4];
        for (int half = 0; half < 2; ++half) {
            const auto chars = profile_byte(blocks, address);
            c[2 * half] = static_cast<unsigned char>(chars.first);
            c[2 * half + 1] = static_cast<unsigned char>(chars.second);
            // A dive's samples may run past the ring's last byte and go on at 0x0B30.
            address = address + 1 >= PROFILE_END ? PROFILE_ADDRESS : address + 1;
        }
        const int c3 = digit(c[3]);
        // For example, the characters "2C05" give c3 = 5, so the depth is (5 & 3) × 256 + 2 × 16 +
        // 12 = 300 decimetres, written as 30.0 at time i × 20; bit 4 of c3 then adds F_4.
        const int depth = (c3 & 3) * 256 + digit(c[0]) * 16 + digit(c[1]);
        DiveDocument::append(e.dive.samples, "<t>%d</t><d>%.1f</d>", i * 20, depth / 10.0);
        std::string alarm;
        // A nonzero third character is written as its value; bits 8 and 4 of the fourth character
        // add flag text.
        if (digit(c[2]) != 0) alarm += std::to_string(digit(c[2]));
        if (c3 & 8) alarm += "  F_8  ";
        if (c3 & 4) alarm += "  F_4  ";
        if (!alarm.empty()) e.dive.samples += "<ALARM>" + alarm + "</ALARM>";
    }
}

void ComputerMares::format_dives(const std::vector<DiveData>& records, std::string& xml) {
    auto number = [](auto value) { return DiveDocument::number(value); };
    xml += "<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model>";
    xml += "</device>";
    xml += "<REPGROUP>";
    for (const DiveData& d : records) {
        xml += "<DIVE>";
        // Zero numbers and empty strings are left out, but PROGRAM is always written, even when it
        // is empty.
        if (!d.date.empty()) xml += "<DATE>" + d.date + "</DATE>";
        if (!d.time.empty()) xml += "<TIME>" + d.time + "</TIME>";
        if (d.duration != 0) xml += "<DURATION>" + number(d.duration) + "</DURATION>";
        if (d.temperature != 0) xml += "<TEMPERATURE>" + number(d.temperature) + "</TEMPERATURE>";
        if (d.altitude != 0) xml += "<ALTITUDE>" + number(d.altitude) + "</ALTITUDE>";
        // The surface interval is written in seconds: 1 h 30 min gives 5400.
        if (d.si_hours != 0 || d.si_minutes != 0)
            xml += "<SURFACEINTERVAL>" + number(d.si_hours * 3600 + d.si_minutes * 60) +
                   "</SURFACEINTERVAL>";
        if (d.o2 != 0) xml += "<GASES><MIX>" + number(d.o2) + "</MIX></GASES>";
        xml += "<PROGRAM>";
        if (d.pres_start != 0) xml += "<PRESSTART>" + number(d.pres_start) + "</PRESSTART>";
        if (d.pres_end != 0) xml += "<PRESEND>" + number(d.pres_end) + "</PRESEND>";
        if (d.temp_end != 0) xml += "<TEMPEND>" + number(d.temp_end) + "</TEMPEND>";
        if (d.rep_dive_num != 0) xml += "<REPDIVENUM>" + number(d.rep_dive_num) + "</REPDIVENUM>";
        if (d.temp_air != 0) xml += "<TEMPAIR>" + number(d.temp_air) + "</TEMPAIR>";
        xml += "</PROGRAM>";
        if (!d.samples.empty()) xml += "<SAMPLES>" + d.samples + "</SAMPLES>";
        xml += "</DIVE>";
    }
    xml += "</REPGROUP></profile>";
}

int ComputerMares::_get_all_dives(std::string& xml) {
    {
        std::lock_guard<std::mutex> lock(status_lock);
        // state is 1 while downloading and 2 once the download ends; a cancel also closes the
        // device and sets 2 before rethrowing.
        status.state = 1;
        status.percent = 0;
    }
    std::vector<DiveData> records;
    try {
        list_dives(records);
    } catch (const DownloadCancelled&) {
        device->close();
        std::lock_guard<std::mutex> lock(status_lock);
        status.state = 2;
        throw;
    }
    format_dives(records, xml);
    std::lock_guard<std::mutex> lock(status_lock);
    status.percent = 100;
    status.state = 2;
    return 0;
}
