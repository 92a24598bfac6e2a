/*
 * Downloads the dives of a Suunto Vyper-family computer over a binary serial protocol whose
 * messages end in an XOR checksum. send_command() waits a configurable pause before each write,
 * checking for a cancel every 100 ms. read() fetches memory at an address and checks the echoed
 * command, while get_dive() collects one dive's packets, first with CMD_FIRST_DIVE and then with
 * CMD_NEXT_DIVE. It stops at a short packet, at silence or at the ring's end. read_dives() parses
 * each dive, stops at the fingerprint that identify() returned, and appends the dive to the XML
 * document; progress and counts live in status, guarded by status_lock.
 */
#include "native/ComputerSuunto.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "computers/DiveDocument.h"
#include "core/Encoding.h"
#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "native/DeviceSuunto.h"
#include "native/DeviceSuuntoEmu.h"

ComputerSupportList* ComputerSuunto::support_list = nullptr;

namespace {

const unsigned char CMD_READ = 0x05;
const unsigned char CMD_FIRST_DIVE = 0x08;
const unsigned char CMD_NEXT_DIVE = 0x09;
const unsigned char DIVE_MAGIC = 0xA5;
// A packet carries at most 32 bytes; one of exactly 32 may be followed by more of the same dive.
const int MAX_PACKET = 32;
// Read slices (500 ms each) waited for a packet: the first packet comes about 600 ms after
// the command; after a packet, a second of silence ends the dive.
const int FIRST_PACKET_SLICES = 5;
const int SILENCE_SLICES = 2;

const char* const SAMPLE_FORMAT = "<t>%f</t><d>%f</d>";

}  // namespace

// An empty port selects the emulator; the device is owned here and deleted in the destructor.
ComputerSuunto::ComputerSuunto(const std::string& port) {
    LOG_INFO("Creating Suunto device on %s", port.c_str());
    status = ComputerStatus(-1, -1, 0, 0);
    if (port.empty())
        device = new DeviceSuuntoEmu();
    else
        device = new DeviceSuunto(port);
}

ComputerSuunto::~ComputerSuunto() {
    LOG_INFO("Deleting object device");
    delete device;
}

ComputerStatus ComputerSuunto::get_status() {
    std::lock_guard<std::mutex> lock(status_lock);
    return status;
}

const ComputerSupportList* ComputerSuunto::support() {
    if (!support_list) {
        support_list = new ComputerSupportList{
            ComputerSupport("Suunto", "Vyper (Nerelio internal driver)", "SUUNTO",
                            {"tty.usbserial-PtTFP8W4"}),
            ComputerSupport("Suunto", "Emulator", "SUUNTO EMU",
                            {ComputerSupport::NO_PORT_NEEDED}),
        };
    }
    return support_list;
}

// XOR of all the bytes: read(0x0024, ..., 1) sends 05 00 24 01 with the checksum 05 ^ 00 ^ 24 ^ 01
// = 0x20.
unsigned char ComputerSuunto::generate_crc(const unsigned char* bytes, int count) {
    unsigned char crc = 0;
    for (int i = 0; i < count; ++i) crc ^= bytes[i];
    return crc;
}

void ComputerSuunto::pause_before_command() {
    // 800 ms unless InstallSettings gives SUUNTO_COMMAND_PAUSE_MS; a value of 250 sleeps 100, 100
    // and 50 ms, with a cancel check before each sleep.
    const long pause = InstallSettings::number("SUUNTO_COMMAND_PAUSE_MS", 800);
    // In slices, so a cancel does not wait out the whole pause.
    for (long waited = 0; waited < pause; waited += 100) {
        check_cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100L, pause - waited)));
    }
}

void ComputerSuunto::send_command(const unsigned char* bytes, int count) {
    std::string dump = hex_dump(bytes, static_cast<size_t>(count));
    check_cancel();
    pause_before_command();
    check_cancel();
    LOG_INFO("Sending command to Suunto : %s", dump.c_str());
    device->write_serial(bytes, count);
}

int ComputerSuunto::wait_byte(unsigned char& byte, int slices) {
    int r = 0;
    // Returns the last read's result: positive with the byte, -3 once every slice has timed out,
    // or any other negative value at once.
    for (int i = 0; i < slices; ++i) {
        check_cancel();
        r = device->read_serial(&byte, 1, 0);
        // -3 is a port's time-out, worth another slice; -1 (an emulator with nothing queued,
        // or a port that failed) will not change by waiting.
        if (r > 0 || (r < 0 && r != -3)) break;
    }
    return r;
}

void ComputerSuunto::count_received(int bytes) {
    std::lock_guard<std::mutex> lock(status_lock);
    received_bytes += bytes;
    // 100 is kept for the end: the ring size bounds the transfer but the ring is seldom full.
    int percent = static_cast<int>(static_cast<long long>(received_bytes) * 100 / RING_SIZE);
    if (percent > 99) percent = 99;
    if (percent > status.percent) status.percent = percent;
}

void ComputerSuunto::read(int address, unsigned char* buffer, int count) {
    // The command is 05, the address's high byte, its low byte and the count, followed by the XOR
    // of those four.
    unsigned char command[5] = {CMD_READ, static_cast<unsigned char>((address >> 8) & 0xFF),
                                static_cast<unsigned char>(address & 0xFF),
                                static_cast<unsigned char>(count), 0};
    command[4] = generate_crc(command, 4);
    send_command(command, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    LOG_INFO("Reading from Suunto");

    std::string dump = "Data read :";
    // A header byte that never arrives reads as 0xFF, which is what a silent computer answers.
    unsigned char header[4];
    for (int i = 0; i < 4; ++i) {
        unsigned char byte = 0xFF;
        if (device->read_serial(&byte, 1, 10) <= 0) byte = 0xFF;
        header[i] = byte;
        dump += DiveDocument::format(" %02X", byte);
    }

    // A good answer echoes the four command bytes, then sends count data bytes, then the XOR of
    // the echo and the data.
    if (header[0] == command[0] && header[1] == command[1] && header[2] == command[2] &&
        header[3] == command[3]) {
        // The checksum starts from the echo, so the final byte checks the echo and the data
        // together.
        unsigned char crc = generate_crc(header, 4);
        bool complete = true;
        for (int i = 0; i < count; ++i) {
            unsigned char byte = 0;
            if (device->read_serial(&byte, 1, 0) <= 0) {
                complete = false;
                break;
            }
            buffer[i] = byte;
            dump += DiveDocument::format(" %02X", byte);
            crc ^= byte;
        }
        unsigned char sent = 0;
        if (complete && device->read_serial(&sent, 1, 0) > 0)
            dump += DiveDocument::format(" %02X", sent);
        else
            complete = false;
        // A missing data byte, a missing checksum byte or a mismatch all throw the same CRC error.
        if (!complete || sent != crc) {
            LOG_INFO("CRC Error -- %s", dump.c_str());
            throw NRException("CRC Error while reading");
        }
    } else if (header[0] == 0xFF) {
        LOG_INFO("The interface appears to be present, but the dive computer is not responding.");
        throw NRException("Computer seems unconnected");
    }
    LOG_INFO("Data read correctly -- %s", dump.c_str());
}

int ComputerSuunto::get_dive(unsigned char command, unsigned char* buffer, int capacity) {
    // A dive command is 08 or 09, the fixed byte 0xA5 and their XOR; for the first dive that is 08
    // ^ A5 = 0xAD.
    unsigned char cmd[3] = {command, DIVE_MAGIC, 0};
    cmd[2] = generate_crc(cmd, 2);
    send_command(cmd, 3);

    int stored = 0;
    bool packet_seen = false;
    std::string dump;
    while (stored < capacity) {
        unsigned char byte = 0;
        // Before any packet the wait is FIRST_PACKET_SLICES and after one it is SILENCE_SLICES, so
        // the first answer gets its full delay and silence after a packet ends the dive sooner.
        int r = wait_byte(byte, packet_seen ? SILENCE_SLICES : FIRST_PACKET_SLICES);
        if (r <= 0) {
            // The computer sends nothing after a dive's last packet, but always sends one.
            if (packet_seen) break;
            LOG_ERROR("Illegal start of packet. --- Read data : %s", dump.c_str());
            throw NRException(
                "The dive computer does not answer. Check the cable and put the computer in "
                "transfer mode.");
        }
        dump += DiveDocument::format(" %02X", byte);
        // Each packet starts with the command byte itself; anything else aborts the download,
        // reporting the bytes seen so far.
        if (byte != command) NR_THROW("Illegal start of packet. --- Read data : %s", dump.c_str());
        // The packet checksum is the XOR of the command byte, the length and the data.
        unsigned char crc = command;

        unsigned char length = 0;
        r = device->read_serial(&length, 1, 0);
        if (r > 0) dump += DiveDocument::format(" %02X", length);
        if (r <= 0 || length > MAX_PACKET)
            NR_THROW("Illegal packet length. --- Read data : %s", dump.c_str());
        crc ^= length;

        // Stops early when the buffer is full, so stored never exceeds capacity.
        for (int got = 0; got < length && stored < capacity; ++got) {
            if (device->read_serial(&byte, 1, 0) <= 0)
                NR_THROW("Unexpected end of packet --- Read data : %s", dump.c_str());
            buffer[stored++] = byte;
            dump += DiveDocument::format(" %02X", byte);
            crc ^= byte;
        }

        unsigned char sent = 0;
        r = device->read_serial(&sent, 1, 0);
        if (r > 0) dump += DiveDocument::format(" %02X", sent);
        if (r <= 0 || sent != crc)
            NR_THROW("CRC check failure. --- Read data : %s", dump.c_str());

        if (length == 0) {
            // The end of the ring: what came before it belongs to a dive partly overwritten.
            if (stored > 0)
                LOG_WARNING("End of the profile memory inside a dive; dropping its %d bytes",
                            stored);
            // Returning 0 makes read_dives stop, just as when there are no more dives.
            stored = 0;
            break;
        }
        packet_seen = true;
        count_received(length);
        // A full packet may be a dive's last; the silence after it tells.
        if (length != MAX_PACKET) break;
    }
    LOG_INFO("Data read : %s", dump.c_str());
    return stored;
}

std::string ComputerSuunto::read_identity() {
    unsigned char info[20];
    // Prefilled with 0xFF, so any byte the read leaves unset fails the serial check below.
    std::fill(std::begin(info), std::end(info), 0xFF);
    read(0x0016, info, 20);
    // The Spyder keeps its sample interval where the Vyper keeps its model.
    const unsigned char model = info[0x24 - 0x16];
    const bool spyder = model == 20 || model == 30 || model == 60;
    const unsigned char* serial = info + (spyder ? 0x18 - 0x16 : 0x26 - 0x16);
    // fingerprint_of() takes its five bytes from this offset, counted back from the dive's last
    // stored byte.
    fingerprint_offset = spyder ? 6 : 9;
    // Each serial byte is two decimal digits, 0 to 99: the bytes 1, 2, 3, 4 give 1020304.
    if (serial[0] > 99 || serial[1] > 99 || serial[2] > 99 || serial[3] > 99)
        NR_THROW("The dive computer did not give its serial number");
    const unsigned long number =
        serial[0] * 1000000UL + serial[1] * 10000UL + serial[2] * 100UL + serial[3];
    LOG_INFO("Suunto model %d, firmware %d, serial number %lu", model, info[0x25 - 0x16], number);
    return std::to_string(number);
}

std::string ComputerSuunto::fingerprint_of(const unsigned char* bytes, int n) const {
    // The dive arrives last byte first: stored offset k is at n - 1 - k.
    if (n < fingerprint_offset + 5 + 1) return std::string();
    std::string fp;
    // For example, with n = 40 and offset 9, stored offsets 9 to 13 are bytes 30 down to 26.
    for (int k = fingerprint_offset; k < fingerprint_offset + 5; ++k)
        fp += static_cast<char>(bytes[n - 1 - k]);
    return fp;
}

ComputerModel ComputerSuunto::_get_model() {
    LOG_INFO("Reading model digits");
    unsigned char buffer[2] = {0, 0};
    // Only one byte is read; buffer[1] stays 0 and appears only in the log.
    read(0x0024, buffer, 1);
    LOG_INFO("Model digits : %d %d", buffer[0], buffer[1]);
    switch (buffer[0]) {
        case 12: return MODEL_STINGER;
        case 10: return MODEL_VYPER;
        case 11: return MODEL_MOSQUITO;
        case 3: return MODEL_COBRA;
        case 4: return MODEL_VYTEC;
        case 40: {
            unsigned char version[2] = {0, 0};
            // Model code 40 is split by the two bytes at 0x0016: 1, 1 and 1, 2 pick the two Spyder
            // models, and anything else is unknown.
            read(0x0016, version, 2);
            if (version[0] == 1 && version[1] == 1) return MODEL_SPYDER_OLD;
            if (version[0] == 1 && version[1] == 2) return MODEL_SPYDER_NEW;
            return MODEL_UNKNOWN;
        }
        default: return MODEL_UNKNOWN;
    }
}

namespace {

// Reads the fields stored after the profile; returns the index the profile runs down from.
int read_dive_fields(const unsigned char* bytes, int n, ComputerModel model, DiveData& record, int& interval) {
    // The fields are indexed back from L, the last stored byte.
    const int L = n - 1;
    // The old Spyder keeps only a temperature at L - 1, used for both start and end, and its
    // profile starts at L - 2.
    if (model == MODEL_SPYDER_OLD) {
        record.temperature = bytes[L - 1];
        record.temp_end = bytes[L - 1];
        return L - 2;
    }
    record.si_minutes = bytes[L];
    record.si_hours = bytes[L - 1];
    // The same byte, L - 3, sets both the sample interval and rep_dive_num.
    interval = bytes[L - 3];
    record.rep_dive_num = bytes[L - 3];
    record.altitude = bytes[L - 4];
    // The stored byte is doubled: 100 gives 200.
    record.pres_start = bytes[L - 5] * 2.0;
    record.o2 = bytes[L - 6] == 0 ? 21 : bytes[L - 6];
    record.temp_air = bytes[L - 8];
    // Two-digit years from 90 up are 19xx and those below are 20xx: 95 gives 1995 and 5 gives
    // 2005.
    int year = bytes[L - 9] >= 90 ? 1900 + bytes[L - 9] : 2000 + bytes[L - 9];
    record.date = DiveDocument::format("%04d-%02d-%02d", year, bytes[L - 10], bytes[L - 11]);
    record.time = DiveDocument::format("%02d:%02d:00", bytes[L - 12], bytes[L - 13]);
    record.temp_end = bytes[2];
    record.temperature = bytes[3];
    // The other models' profiles start below the 14 fixed bytes, L down to L - 13.
    return L - 14;
}

// Reads the profile down from pos to its end mark: depth changes, alarms and gas switches.
void read_profile(const unsigned char* bytes, int pos, int interval, ComputerModel model, DiveData& record) {
    double depth = 0.0;
    // Every profile starts with a sample at time 0 and depth 0; duration and max_depth are rebuilt
    // from the profile bytes.
    record.samples = DiveDocument::format(SAMPLE_FORMAT, 0.0, 0.0);
    record.duration = 0;
    record.max_depth = 0;

    // Bytes inside 0x79 to 0x87, or 0x7D to 0x82 on the old Spyder, are events rather than depths.
    const unsigned char markerLow = model == MODEL_SPYDER_OLD ? 0x7D : 0x79;
    const unsigned char markerHigh = model == MODEL_SPYDER_OLD ? 0x82 : 0x87;
    // Stops at the 0x80 end mark or after byte 0.
    for (; pos >= 0; --pos) {
        unsigned char b = bytes[pos];
        if (b == 0x80) break;
        if (b < markerLow || b > markerHigh) {
            // Each depth byte is a signed step scaled by 0.3048 and adds one interval: 0x05 adds
            // 1.524, and 0xFB (-5) takes 1.524 off.
            depth += static_cast<signed char>(b) * 0.3048;
            if (depth > record.max_depth) record.max_depth = depth;
            record.duration += interval;
            DiveDocument::append(record.samples, SAMPLE_FORMAT, static_cast<double>(record.duration), depth);
            continue;
        }
        switch (b) {
            case 0x7A: record.samples += "<ALARM>ASCENT</ALARM>"; break;
            case 0x7B: record.samples += "<ALARM>ERROR</ALARM>"; break;
            case 0x7C: record.samples += "<ALARM>BOOKMARK</ALARM>"; break;
            case 0x7D: record.samples += "<ALARM>SURFACE</ALARM>"; break;
            case 0x7E: record.samples += "<ALARM>DECO</ALARM>"; break;
            case 0x7F:
            case 0x81: record.samples += "<ALARM>ERROR</ALARM>"; break;
            case 0x87:
                // The switch's value is the next byte down; a switch at the first byte has none.
                if (pos > 0) {
                    --pos;
                    DiveDocument::append(record.samples, "<SWITCH>%f</SWITCH>", static_cast<double>(bytes[pos]));
                }
                break;
            default: break;  // 0x79, 0x82, 0x83 to 0x86: nothing of their own
        }
    }
}

}  // namespace

bool ComputerSuunto::parse_dive(const unsigned char* bytes, int n, ComputerModel model,
                                DiveData& record) {
    // Model 1 reads its temperature and profile from the last two bytes; the others need the
    // whole fixed header plus a profile byte, and the temperatures at indexes 2 and 3.
    if (n < (model == MODEL_SPYDER_OLD ? 3 : MIN_DIVE_SIZE)) return false;
    // interval stays 1 on the old Spyder, whose fields carry none.
    int interval = 1;
    const int pos = read_dive_fields(bytes, n, model, record, interval);
    read_profile(bytes, pos, interval, model, record);
    return true;
}

void ComputerSuunto::format_dive(const DiveData& record, std::string& xml) {
    xml += "<DIVE>";
    xml += "<DATE>" + record.date + "</DATE><TIME>" + record.time + "</TIME>";
    // The duration is divided by 60 and printed without decimals: 1260 gives 21.
    DiveDocument::append(xml, "<DURATION>%.0f</DURATION><TEMPERATURE>%f</TEMPERATURE>",
                         static_cast<double>(static_cast<float>(record.duration) / 60.0f),
                         record.temperature);
    xml += "<ALTITUDE>" + DiveDocument::number(record.altitude) + "</ALTITUDE>";
    // Written in seconds: 2 h 15 min gives 8100.
    xml += "<SURFACEINTERVAL>" +
           DiveDocument::number(record.si_hours * 3600 + record.si_minutes * 60) +
           "</SURFACEINTERVAL>";
    DiveDocument::append(
        xml, "<GASES><MIX><MIXNAME>1</MIXNAME><O2>%f</O2><N2>%f</N2><HE>0.0</HE></MIX></GASES>",
        record.o2 / 100, 1 - record.o2 / 100);
    DiveDocument::append(xml,
                         "<PROGRAM><PRESSTART>%f</PRESSTART><PRESEND>%f</PRESEND><TEMPEND>%f</"
                         "TEMPEND><REPDIVENUM>%d</REPDIVENUM><TEMPAIR>%f</TEMPAIR></PROGRAM>",
                         record.pres_start, record.pres_end, record.temp_end, record.rep_dive_num,
                         record.temp_air);
    xml += "<SAMPLES>";
    xml += record.samples;
    xml += "</SAMPLES>";
    xml += "</DIVE>";
}

void ComputerSuunto::read_dives(std::string& document) {
    DiveData record;
    // One buffer of DIVE_CAPACITY bytes is reused for every dive; get_dive never writes past it.
    std::vector<unsigned char> buffer(DIVE_CAPACITY);
    unsigned char command = CMD_FIRST_DIVE;
    // The identity is read before the first dive command, so read_identity() sets
    // fingerprint_offset before fingerprint_of() uses it.
    const std::string known = wants_identity() ? identify(read_identity()) : std::string();
    for (;;) {
        LOG_INFO("Downloading a dive");
        int n = get_dive(command, buffer.data(), DIVE_CAPACITY);
        if (n == 0) break;
        // After the first dive, every request is CMD_NEXT_DIVE.
        command = CMD_NEXT_DIVE;
        const std::string fingerprint = fingerprint_of(buffer.data(), n);
        // Newest first: this dive and every older one were taken before.
        if (!known.empty() && fingerprint == known) {
            note_known_dive_reached();
            break;
        }
        LOG_DEBUG("Now parsing the data");
        // Parsed with the Vyper layout; a dive too short for it is skipped without being noted or
        // counted.
        if (!parse_dive(buffer.data(), n, MODEL_VYPER, record)) {
            LOG_WARNING("Skipping a dive of %d bytes, too short to hold a dive", n);
            continue;
        }
        note_dive(fingerprint, record.date + " " + record.time.substr(0, 5));
        {
            std::lock_guard<std::mutex> lock(status_lock);
            status.dives_read += 1;
        }
        LOG_DEBUG("Formatting the data");
        format_dive(record, document);
    }
}

int ComputerSuunto::_get_all_dives(std::string& xml) {
    LOG_DEBUG("Starting _get_all_dives");
    {
        std::lock_guard<std::mutex> lock(status_lock);
        status.dives_read = 0;
        status.dives_total = -1;
        status.state = 1;
        status.percent = 0;
        // received_bytes is reset under the same lock that count_received() takes.
        received_bytes = 0;
    }

    std::string document =
        "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device>"
        "<REPGROUP>";
    try {
        read_dives(document);
    } catch (const DownloadCancelled&) {
        device->close();
        std::lock_guard<std::mutex> lock(status_lock);
        status.state = 2;
        throw;
    }
    LOG_INFO("End of data or timeout");
    document += DiveDocument::ENVELOPE_CLOSE;
    xml += document;

    int found;
    {
        std::lock_guard<std::mutex> lock(status_lock);
        // The total is only known at the end, as the number of dives read.
        status.dives_total = status.dives_read;
        status.percent = 100;
        status.state = 2;
        found = status.dives_read;
    }
    LOG_INFO("Found %d dives", found);
    device->close();
    LOG_DEBUG("device closed");
    return 0;
}
