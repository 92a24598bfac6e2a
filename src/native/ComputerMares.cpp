#include "native/ComputerMares.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/format.hpp>

#include "computers/DiveDocument.h"
#include "core/Logger.h"
#include "native/DeviceMares.h"
#include "native/DeviceMaresEmu.h"

ComputerSupportList* ComputerMares::support_list = nullptr;

namespace {
constexpr int ATTEMPTS = 5;
constexpr int HEADER_FIRST = 0x0100;
constexpr int HEADER_END = 0x0B00;
constexpr int HEADER_SIZE = 52;
constexpr int PROFILE_BLOCK = 64;
// The logbook's slots, all of them read whatever they hold.
constexpr int HEADER_SLOTS = 50;
static_assert(HEADER_FIRST + (HEADER_SLOTS - 1) * HEADER_SIZE < HEADER_END &&
                  HEADER_FIRST + HEADER_SLOTS * HEADER_SIZE >= HEADER_END,
              "the slot loop reads exactly the logbook's slots");
// Before asking again for a damaged block.
constexpr int RETRY_PAUSE_MS = 100;

std::string dump_of(const unsigned char* bytes, size_t count) {
    return DiveDocument::hexDump(bytes, count);
}
}  // namespace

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
    std::memset(hex_value, 0, sizeof(hex_value));
    for (int c = '0'; c <= '9'; ++c) hex_value[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) hex_value[c] = static_cast<unsigned char>(c - 'A' + 10);
}

ComputerMares::~ComputerMares() { delete device; }

ComputerStatus ComputerMares::get_status() {
    std::lock_guard<std::mutex> lock(status_lock);
    return status;
}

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

unsigned char ComputerMares::generate_crc(const unsigned char* bytes, int count) {
    unsigned int sum = 0;
    for (int i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<unsigned char>(sum % 256);
}

std::string ComputerMares::read_command(int address, int count) {
    char command[13];
    std::snprintf(command, sizeof(command), "<51%02X%02X%02X%02X>", address & 0xFF,
                  (address >> 8) & 0xFF, count & 0xFF, 0);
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
            if (attempt == ATTEMPTS - 1) throw;
            device->close();
            device->open();
            continue;
        }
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
    const unsigned int received = hex_value[crc[0]] * 16u + hex_value[crc[1]];

    unsigned char end = 0;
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

int ComputerMares::list_dives(std::vector<DiveData>& records) {
    {
        std::lock_guard<std::mutex> lock(status_lock);
        status.dives_read = 0;
    }
    std::string profile(PROFILE_BUFFER_CHARS, '\0');
    unsigned char* const loaded_text = reinterpret_cast<unsigned char*>(&profile[0]);
    int next_address = PROFILE_ADDRESS;
    int position = 0;
    auto hv = [this](unsigned char c) { return static_cast<int>(hex_value[c]); };

    for (int a = HEADER_FIRST; a < HEADER_END; a += HEADER_SIZE) {
        check_cancel();
        // 100 is kept for the end, once the document is written.
        const int slot = (a - HEADER_FIRST) / HEADER_SIZE;
        {
            std::lock_guard<std::mutex> lock(status_lock);
            status.percent = std::max(status.percent, slot * 99 / HEADER_SLOTS);
        }
        // A fresh slot each time: a read that fails must not bring back the previous dive.
        unsigned char header[2 * HEADER_SIZE] = {};
        read(a, header, HEADER_SIZE);
        const char* h = reinterpret_cast<const char*>(header);
        LOG_INFO("Reading at %02X : %.104s", a, h);
        if (std::strncmp(h, "07D", 3) != 0) continue;

        DiveData dive;
        const int year = 2000 + hv(header[3]);
        const int month = hv(header[5]);
        const int day = hv(header[6]) * 16 + hv(header[7]);
        const int hour = hv(header[8]) * 16 + hv(header[9]);
        const int minute = hv(header[10]) * 16 + hv(header[11]);
        dive.date = DiveDocument::format("%04d-%02d-%02d", year, month, day);
        dive.time = DiveDocument::format("%02d:%02d:00", hour, minute);
        LOG_INFO("Currently on dive : %s %s", dive.date.c_str(), dive.time.c_str());

        const int n = hv(header[14]) * 16 + hv(header[15]);
        LOG_INFO("nbsamples : %d (%X %X)", n, header[14], header[15]);
        const int max_depth =
            (hv(header[16]) << 12) | (hv(header[17]) << 8) | (hv(header[18]) << 4) | hv(header[19]);
        dive.max_depth = max_depth / 10;
        dive.duration = n * 20 / 60;
        dive.temperature = hv(header[20]) * 16 + hv(header[21]);
        dive.pres_start =
            (hv(header[54]) << 12) | (hv(header[55]) << 8) | (hv(header[56]) << 4) | hv(header[57]);

        const int needed = position + 4 * n;
        LOG_INFO("%X %X %d %X -- %d %d", position, PROFILE_ADDRESS, n, next_address, needed,
                 next_address - PROFILE_ADDRESS);
        if (needed > PROFILE_BUFFER_CHARS) {
            // The samples would lie past the end of the profile memory; so would every later
            // dive's, since profiles follow the slot order.
            LOG_WARNING("Dive %s %s needs %d profile characters, more than the %d the memory holds; "
                        "stopping the dive list",
                        dive.date.c_str(), dive.time.c_str(), needed, PROFILE_BUFFER_CHARS);
            break;
        }
        while (2 * (next_address - PROFILE_ADDRESS) < needed) {
            LOG_INFO("+");
            const int offset = 2 * (next_address - PROFILE_ADDRESS);
            const int bytes = std::min(PROFILE_BLOCK, (PROFILE_BUFFER_CHARS - offset) / 2);
            read(next_address, loaded_text + offset, bytes);
            next_address += bytes;
        }

        for (int i = 0; i < n; ++i) {
            const unsigned char* c = loaded_text + position;
            const int c3 = hv(c[3]);
            const int depth = (c3 & 3) * 256 + hv(c[0]) * 16 + hv(c[1]);
            DiveDocument::append(dive.samples, "<t>%d</t><d>%.1f</d>", i * 20, depth / 10.0);
            std::string alarm;
            if (hv(c[2]) != 0) alarm += std::to_string(hv(c[2]));
            if (c3 & 8) alarm += "  F_8  ";
            if (c3 & 4) alarm += "  F_4  ";
            if (!alarm.empty()) dive.samples += "<ALARM>" + alarm + "</ALARM>";
            position += 4;
        }

        records.push_back(dive);
        std::lock_guard<std::mutex> lock(status_lock);
        status.dives_read += 1;
    }
    std::lock_guard<std::mutex> lock(status_lock);
    LOG_INFO("Found %d dives", status.dives_read);
    status.dives_total = status.dives_read;
    return 0;
}

void ComputerMares::format_dives(const std::vector<DiveData>& records, std::string& xml) {
    auto number = [](auto value) { return DiveDocument::number(value); };
    xml += "<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model>";
    xml += "</device>";
    xml += "<REPGROUP>";
    for (const DiveData& d : records) {
        xml += "<DIVE>";
        if (!d.date.empty()) xml += "<DATE>" + d.date + "</DATE>";
        if (!d.time.empty()) xml += "<TIME>" + d.time + "</TIME>";
        if (d.duration != 0) xml += "<DURATION>" + number(d.duration) + "</DURATION>";
        if (d.temperature != 0) xml += "<TEMPERATURE>" + number(d.temperature) + "</TEMPERATURE>";
        if (d.altitude != 0) xml += "<ALTITUDE>" + number(d.altitude) + "</ALTITUDE>";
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
