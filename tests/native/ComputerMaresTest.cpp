/*
 * Exercises the Mares dive computer driver against memory images and scripted serial lines: the
 * read command and its checksum, retries after damaged or silent answers, decoding of header slots
 * and profile samples from the profile ring, the XML document, and progress and cancel over a
 * whole download. The helpers build a memory image as hex text, two characters per byte, and hand
 * it to the emulator. In that image, header slots start at 0x0100, profile bytes at 0x0B30, and
 * the end pointer and newest slot index sit at 0x008A to 0x008C. ScriptedMaresDevice instead pops
 * one canned reply per written command, so a test controls exactly what each read sees. Each test
 * starts and ends with a cleared log, so logged() and loggedCount() see only that test's own
 * lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "LogLines.h"
#include "core/Logger.h"
#include "native/ComputerMares.h"
#include "native/DeviceMaresEmu.h"

namespace {

// ---- helpers ---------------------------------------------------------------------------------

// One 52-byte header slot as the computer stores it, as text.
std::string headerSlot(int year, int month, int day, int hour, int minute, int samples,
                       int maxDepthTenths, int temperature, int pressure = 0) {
    // The head fields fill 22 characters: the year in four hex digits (2010 gives 07DA), then
    // month, day, hour, minute, a 00 byte, the sample count, the depth in tenths in four digits
    // and the temperature. A 32-character buffer leaves room for the terminator.
    char head[32];
    std::snprintf(head, sizeof head, "%04X%02X%02X%02X%02X00%02X%04X%02X", year, month, day, hour,
                  minute, samples, maxDepthTenths, temperature);
    std::string slot = head;
    // Pads the head with '0' up to character 54, so the pressure lands in bytes 27 and 28 of the
    // slot; the slot is then padded to its full 104 characters.
    slot.resize(54, '0');
    char pres[8];
    std::snprintf(pres, sizeof pres, "%04X", pressure);
    slot += pres;
    slot.resize(104, '0');
    return slot;
}

// Writes a byte of a memory image.
void poke(std::string& image, int address, int value) {
    char text[3];
    // Masking keeps one byte, so callers can pass a 16-bit pointer and its high byte separately:
    // an end of 0x0B34 is poked as 0x0B, then 0x34.
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    // Byte n occupies characters 2n and 2n+1 of the hex image.
    image.replace(2 * static_cast<size_t>(address), 2, text);
}

// A memory image holding the given header slots (from slot 0, the last the newest) and their
// profile text from the ring's start, with the computer's end-of-profile pointer and newest slot.
std::string imageOf(const std::vector<std::string>& slots, const std::string& profile) {
    // Bytes never written stay 0xFF, which the header test shows is taken as an empty slot.
    std::string image(DeviceMaresEmu::IMAGE_CHARS, 'F');
    // Slot k starts at byte 0x0100 + 52k.
    for (size_t k = 0; k < slots.size(); ++k) image.replace(2 * 0x0100 + 104 * k, 104, slots[k]);
    image.replace(2 * 0x0B30, profile.size(), profile);
    // The end pointer is the byte just past the profile: one sample "2801" is 2 bytes, giving
    // 0x0B32.
    const int end = 0x0B30 + static_cast<int>(profile.size() / 2);
    poke(image, 0x008A, end >> 8);
    poke(image, 0x008B, end);
    // With no slots this pokes -1, which the mask stores as 0xFF.
    poke(image, 0x008C, static_cast<int>(slots.size()) - 1);
    return image;
}

std::string repeat(const std::string& sample, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += sample;
    return out;
}

// Sums the character codes and keeps the low byte as two upper-case hex digits: "0102" gives
// 48+49+48+50 = 195 = C3.
std::string checksumText(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char out[3];
    std::snprintf(out, sizeof out, "%02X", sum % 256);
    return out;
}

// An emulator that also records the commands the driver sends.
class RecordingEmu : public DeviceMaresEmu {
public:
    using DeviceMaresEmu::DeviceMaresEmu;
    int write_serial(const unsigned char* bytes, int length) override {
        // Copies each command as text before passing it on, so tests can pick out reads by address
        // and count.
        commands.emplace_back(bytes, bytes + length);
        return DeviceMaresEmu::write_serial(bytes, length);
    }
    std::vector<std::string> commands;
};

// A device that answers each command with the next scripted reply: some text to queue, or a
// silent line whose reads raise as the serial port does on a timeout.
class ScriptedMaresDevice : public Device {
public:
    // One reply per written command; silent makes every read until the next write throw.
    struct Reply {
        std::string text;
        bool silent = false;
    };
    std::deque<Reply> script;
    std::vector<std::string> writes;
    int opens = 0;
    int closes = 0;
    int flushes = 0;

    // Counts reopenings; on_open lets a test act, for example by cancelling, at the moment the
    // driver reopens the port.
    int open() override {
        ++opens;
        if (on_open) on_open();
        return 0;
    }
    void close() override { ++closes; }
    std::function<void()> on_open;
    // Drops whatever is still queued, so the leftovers of an overlong answer never precede the
    // next reply.
    void flush_input() override {
        ++flushes;
        queue.clear();
    }
    // Each write takes the next reply in order. Once the script is empty, writes queue nothing and
    // are not silent, so reads return -1.
    int write_serial(const unsigned char* bytes, int length) override {
        writes.emplace_back(bytes, bytes + length);
        silent = false;
        if (!script.empty()) {
            silent = script.front().silent;
            queue += script.front().text;
            script.pop_front();
        }
        return length;
    }
    // Hands out at most length queued characters per call; an empty queue returns -1, a read of
    // nothing.
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        if (silent) throw NRException("Timeout while reading Mares device");
        if (queue.empty()) return -1;
        const size_t n = std::min<size_t>(length, queue.size());
        std::copy(queue.begin(), queue.begin() + static_cast<long>(n), buffer);
        queue.erase(0, n);
        return static_cast<int>(n);
    }

private:
    bool silent = false;
    std::string queue;
};

// The answer the cable gives to a read command: echo, '<', data, checksum, '>'.
std::string answerTo(const std::string& command, const std::string& data) {
    // The echoed command is part of the answer, so the data begins after the command's 12
    // characters and the '<'.
    return command + "<" + data + checksumText(data) + ">";
}

class ComputerMaresTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::clear(); }
    void TearDown() override { Logger::clear(); }

    // Downloads from an emulator over the given image; returns the document.
    static std::string download(const std::string& image, ComputerStatus* status = nullptr) {
        ComputerMares mares(new DeviceMaresEmu(image));
        std::string xml;
        // A failure inside get_all_dives shows here as a non-zero result; the status is copied out
        // only when asked for.
        EXPECT_EQ(mares.get_all_dives(xml), 0);
        if (status) *status = mares.get_status();
        return xml;
    }

    // Lists the dives of the image without building the document, giving the decoded records in
    // the order the driver returns them.
    static std::vector<DiveData> listed(const std::string& image) {
        ComputerMares mares(new DeviceMaresEmu(image));
        std::vector<DiveData> records;
        EXPECT_EQ(mares.list_dives(records), 0);
        return records;
    }
};

// Every document begins with this envelope and ends with CLOSING, whether or not it holds any
// dives.
const char* const OPENING = "<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model></device><REPGROUP>";
const char* const CLOSING = "</REPGROUP></profile>";

// ---- protocol --------------------------------------------------------------------------------

TEST_F(ComputerMaresTest, ReadCommandCarriesAddressLowByteFirstCountAndCharacterSum) {
    struct Case {
        int address, count;
        const char* command;
    };
    // The command is '<', 51, the address low byte then high byte, the count, and the sum of those
    // eight characters keeping only its low byte. For 0x0B30 and 64 the sum is 415 = 0x19F,
    // written 9F.
    const Case cases[] = {
        {0x0100, 52, "<510001348E>"},  // 5+1+0+0+0+1+3+4 = 398 = 0x18E
        {0x0B30, 64, "<51300B409F>"},
        {0x0000, 0, "<5100000086>"},
        {0xFFFF, 255, "<51FFFFFF0A>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ComputerMares::read_command(c.address, c.count), c.command);
    }
    const unsigned char bytes[] = {0xFF, 0x02, 0x10};
    // generate_crc also keeps only the low byte of the sum: 0xFF+0x02+0x10 = 0x111 gives 0x11, and
    // no bytes give 0.
    EXPECT_EQ(ComputerMares::generate_crc(bytes, 3), 0x11);
    EXPECT_EQ(ComputerMares::generate_crc(bytes, 0), 0);
}

TEST_F(ComputerMaresTest, HeaderReadSendsTheExactCommandAndKeepsTheDataUndecoded) {
    auto* device = new ScriptedMaresDevice();
    // 52 bytes come back as 104 hex characters.
    const std::string data = std::string("07DA") + std::string(100, '0');
    device->script.push_back({answerTo("<510001348E>", data)});
    ComputerMares mares(device);
    unsigned char buffer[104];
    EXPECT_EQ(mares.read(0x0100, buffer, 52), 0);
    ASSERT_EQ(device->writes.size(), 1u);
    EXPECT_EQ(device->writes[0], "<510001348E>");
    // The buffer holds the characters as received, two per byte, not the bytes they spell.
    EXPECT_EQ(std::string(buffer, buffer + 104), data);
    EXPECT_TRUE(logged("Sending command to Mares :  3C 35 31 30 30 30 31 33 34 38 45 3E"));
    EXPECT_TRUE(logged("Cleartext sent to Mares : <510001348E>"));
    EXPECT_TRUE(logged("Text Data read correctly -- " + data));
    // A read that succeeds at the first try never reopens the port.
    EXPECT_EQ(device->opens, 0);
}

// Damaged answers to the read of 2 bytes at 0x0B30.
struct Damage {
    const char* name;
    std::string answer;
};

std::vector<Damage> damagedAnswers() {
    // The read of 2 bytes at 0x0B30; the good checksum for "0A1B" is E4.
    const std::string command = "<51300B029D>";
    const std::string data = "0A1B";
    const std::string good = checksumText(data);
    std::string lower = good;
    // The checksum is compared as text, so lower-case hex digits count as damage.
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    return {
        {"wrong checksum", command + "<" + data + "00>"},
        {"lower-case checksum", command + "<" + data + lower + ">"},
        {"missing end marker", command + "<" + data + good},
        {"wrong end marker", command + "<" + data + good + "<"},
        // The rest stays in the input: only the flush before asking again gets rid of it.
        {"longer than asked", command + "<00" + data + good + ">"},
    };
}

TEST_F(ComputerMaresTest, DamagedAnswerIsAskedAgainAfterAFlush) {
    ASSERT_EQ(ComputerMares::read_command(0x0B30, 2), "<51300B029D>");
    for (const Damage& c : damagedAnswers()) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        auto* device = new ScriptedMaresDevice();
        device->script.push_back({c.answer});
        device->script.push_back({answerTo("<51300B029D>", "0102")});
        ComputerMares mares(device);
        unsigned char buffer[4];
        EXPECT_EQ(mares.read(0x0B30, buffer, 2), 0);
        EXPECT_EQ(std::string(buffer, buffer + 4), "0102");
        // The same command is sent again unchanged, after one flush of the input and without
        // reopening the port.
        EXPECT_EQ(device->writes, (std::vector<std::string>{"<51300B029D>", "<51300B029D>"}));
        EXPECT_EQ(device->flushes, 1);
        EXPECT_EQ(device->opens, 0);
        EXPECT_TRUE(logged("CRC Error -- "));
        EXPECT_TRUE(logged("Damaged answer at 0x0B30; asking again"));
    }
}

TEST_F(ComputerMaresTest, AnswerDamagedFiveTimesFailsTheReadWithWhatToDo) {
    for (const Damage& c : damagedAnswers()) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        auto* device = new ScriptedMaresDevice();
        // Five damaged answers use up the tries, so the sixth reply stays in the script.
        for (int i = 0; i < 5; ++i) device->script.push_back({c.answer});
        device->script.push_back({answerTo("<51300B029D>", "0102")});  // never asked for
        ComputerMares mares(device);
        unsigned char buffer[4];
        try {
            mares.read(0x0B30, buffer, 2);
            ADD_FAILURE() << "no error";
        } catch (const NRException& e) {
            EXPECT_STREQ(e.what(),
                         "The dive computer sent damaged data several times at address 0x0B30; "
                         "check the cable and try again.");
        }
        // Exactly five commands are sent: the read gives up after its fifth damaged answer.
        EXPECT_EQ(device->writes.size(), 5u);
        EXPECT_EQ(loggedCount("CRC Error -- "), 5);
    }
}

TEST_F(ComputerMaresTest, MissingAnswerFromAnEmulatorEndsTheReadWithoutRetry) {
    const std::string command = "<51300B029D>";
    struct Case {
        const char* name;
        std::string answer;
    };
    // A reply that is empty or stops early leaves the read short, and the driver returns -1 at
    // once rather than asking again.
    const Case cases[] = {
        {"no echo at all", ""},
        {"cut before the checksum", command + "<0A1B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        auto* device = new ScriptedMaresDevice();
        device->script.push_back({c.answer});
        ComputerMares mares(device);
        unsigned char buffer[4];
        // A short read returns -1 instead of throwing, unlike an answer that stays damaged.
        EXPECT_EQ(mares.read(0x0B30, buffer, 2), -1);
        EXPECT_EQ(device->writes.size(), 1u);
        EXPECT_TRUE(logged("Error reading (-1) - Data read :"));
    }
}

TEST_F(ComputerMaresTest, ChecksumFailureLogsBothChecksums) {
    auto* device = new ScriptedMaresDevice();
    // The checksum is both wrong and not valid hex.
    device->script.push_back({"<51300B029D><0A1B7Z>"});
    device->script.push_back({answerTo("<51300B029D>", "0A1B")});
    ComputerMares mares(device);
    unsigned char buffer[4];
    EXPECT_EQ(mares.read(0x0B30, buffer, 2), 0);
    // '0'+'A'+'1'+'B' = 48+65+49+66 = 228 = E4; "7Z" counts as 7 and 0.
    EXPECT_TRUE(logged("CRC calculated : E4 - CRC read (string) : 7Z - CRC read (int) : 70"));
    EXPECT_TRUE(logged("Text Data read -- 0A1B"));
}

TEST_F(ComputerMaresTest, SilentLineIsRetriedWithReopeningsThenTheTimeoutPassesOut) {
    auto* device = new ScriptedMaresDevice();
    // Each silent reply makes the read throw the port's timeout.
    for (int i = 0; i < 5; ++i) device->script.push_back({"", true});
    ComputerMares mares(device);
    unsigned char buffer[104];
    try {
        mares.read(0x0100, buffer, 52);
        FAIL() << "a silent line must raise";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Timeout while reading Mares device");
    }
    // Five attempts with a reopening between each pair give four closes and four opens, none after
    // the last attempt, whose exception passes out unchanged.
    EXPECT_EQ(device->writes.size(), 5u);
    EXPECT_EQ(device->closes, 4);
    EXPECT_EQ(device->opens, 4);
    EXPECT_EQ(loggedCount("Error while reading"), 5);
    // Attempts are numbered from 0.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(logged("Read attempt #" + std::to_string(i)));
}

TEST_F(ComputerMaresTest, LineThatRecoversAfterReopeningsReadsNormally) {
    auto* device = new ScriptedMaresDevice();
    device->script.push_back({"", true});
    device->script.push_back({"", true});
    const std::string data = "0102";
    device->script.push_back({answerTo("<51300B029D>", data)});
    ComputerMares mares(device);
    unsigned char buffer[4];
    EXPECT_EQ(mares.read(0x0B30, buffer, 2), 0);
    EXPECT_EQ(std::string(buffer, buffer + 4), data);
    EXPECT_EQ(device->writes.size(), 3u);
    // Each of the two timeouts is followed by one reopening before the next attempt.
    EXPECT_EQ(device->opens, 2);
}

TEST_F(ComputerMaresTest, DownloadEndedByASilentLineLeavesDocumentAndStateAlone) {
    auto* device = new ScriptedMaresDevice();
    for (int i = 0; i < 5; ++i) device->script.push_back({"", true});
    ComputerMares mares(device);
    std::string xml = "before";
    // The first read, of the pointers, times out five times.
    EXPECT_THROW(mares.get_all_dives(xml), NRException);
    EXPECT_EQ(xml, "before");
    // A download ended by an error leaves the state at 1, as it is during the download; a cancel
    // sets 2 instead.
    EXPECT_EQ(mares.get_status().state, 1);
}

TEST_F(ComputerMaresTest, CatalogueAndInitialStatus) {
    const ComputerSupportList* list = ComputerMares::support();
    // support() returns the same list object on every call.
    ASSERT_EQ(list, ComputerMares::support());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].label(), "Mares M2 (NR internal driver)");
    EXPECT_EQ((*list)[0].type, "MARES");
    EXPECT_EQ((*list)[0].ports, std::vector<std::string>{"tty.SLAB_USBtoUART"});
    EXPECT_EQ((*list)[1].model, "M2 Emulator");
    EXPECT_EQ((*list)[1].type, "MARES EMU");
    EXPECT_EQ((*list)[1].ports, std::vector<std::string>{"NO PORT NEEDED"});

    // With an empty port name, this driver downloads the emulated computer's 41 dives, as the
    // emulated-computer test shows.
    ComputerMares mares("");
    const ComputerStatus s = mares.get_status();
    // A value of -1 marks counts not yet known; state 0 means no download has started.
    EXPECT_EQ(s.dives_read, -1);
    EXPECT_EQ(s.dives_total, -1);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.percent, 0);
    EXPECT_TRUE(logged("Creating Mares device on "));
}

// ---- decoding --------------------------------------------------------------------------------

TEST_F(ComputerMaresTest, SampleDepthAlarmAndFlags) {
    struct Case {
        const char* sample;
        const char* expected;
    };
    // A sample is two bytes. The depth in tenths is the first byte plus the second byte's low two
    // bits times 256: 2801 gives 0x28 + 256 = 296 (29.6 m), and FF03 gives 1023. The second byte's
    // high nibble is the alarm (0x61 gives 6, 0xC1 gives 12); bit 3 is F_8 and bit 2 is F_4, as
    // 0x4D shows.
    const Case cases[] = {
        {"2801", "<t>0</t><d>29.6</d>"},
        {"2861", "<t>0</t><d>29.6</d><ALARM>6</ALARM>"},
        {"28C1", "<t>0</t><d>29.6</d><ALARM>12</ALARM>"},
        {"2809", "<t>0</t><d>29.6</d><ALARM>  F_8  </ALARM>"},
        {"284D", "<t>0</t><d>29.6</d><ALARM>4  F_8    F_4  </ALARM>"},
        {"FF03", "<t>0</t><d>102.3</d>"},
        {"0000", "<t>0</t><d>0.0</d>"},
        {"zz01", "<t>0</t><d>25.6</d>"},  // characters outside the digits count as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        // One header slot with one sample; that sample's time is 0.
        const auto records = listed(imageOf({headerSlot(2010, 6, 1, 9, 0, 1, 296, 20)}, c.sample));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].samples, c.expected);
    }
}

TEST_F(ComputerMaresTest, HeaderFieldsAndEmptySlots) {
    // Slot 3 is the newest, and its dive has no samples, so it owns no profile bytes; the 26
    // samples therefore belong to slot 1. The all-F slot and the 1993 slot are both skipped.
    const std::vector<std::string> slots = {
        std::string(104, 'F'),
        headerSlot(2010, 12, 31, 23, 59, 26, 0x0128, 16, 210),
        std::string("07C9") + std::string(100, '0'),  // 1993: not a dive of this computer
        headerSlot(2006, 4, 2, 0, 5, 0, 0, 0),
    };
    const auto records = listed(imageOf(slots, repeat("1000", 26)));
    // Records come in ring order, oldest first, not sorted by date: the 2010 dive in slot 1
    // precedes the 2006 dive in slot 3.
    ASSERT_EQ(records.size(), 2u);
    const DiveData& d = records[0];
    EXPECT_EQ(d.date, "2010-12-31");
    EXPECT_EQ(d.time, "23:59:00");
    // 26 samples 20 s apart reach t = 500, and the duration is 8 whole minutes.
    EXPECT_EQ(d.duration, 8);
    // 0x0128 = 296 tenths gives 29 whole metres.
    EXPECT_EQ(d.max_depth, 29);
    EXPECT_EQ(d.temperature, 16);
    EXPECT_EQ(d.pres_start, 210);
    std::string expected;
    // Sample "1000" is 0x10 = 16 tenths, or 1.6 m.
    for (int i = 0; i < 26; ++i) expected += "<t>" + std::to_string(i * 20) + "</t><d>1.6</d>";
    EXPECT_EQ(d.samples, expected);
    EXPECT_EQ(records[1].date, "2006-04-02");
    EXPECT_EQ(records[1].samples, "");
    EXPECT_TRUE(logged("nbsamples : 26 (31 41)"));
}

TEST_F(ComputerMaresTest, ProfilesFollowOneAnotherAndLoadLazily) {
    // 26 and 85 samples take characters 0-103 and 104-443; a dive without samples takes none.
    const std::vector<std::string> slots = {
        headerSlot(2008, 1, 1, 10, 0, 26, 10, 10),
        headerSlot(2008, 1, 1, 12, 0, 0, 0, 10),
        headerSlot(2008, 1, 1, 14, 0, 85, 20, 10),
    };
    // Sample 0A00 is 1.0 m for the first dive and 1400 is 2.0 m for the third, so any mistake
    // about where one profile ends shows up as the other dive's depth.
    auto* emu = new RecordingEmu(imageOf(slots, repeat("0A00", 26) + repeat("1400", 85)));
    ComputerMares mares(emu);
    std::vector<DiveData> records;
    mares.list_dives(records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].samples.find("<d>2.0</d>"), std::string::npos);
    // The first dive's last sample is at 25 × 20 s.
    EXPECT_NE(records[0].samples.find("<t>500</t><d>1.0</d>"), std::string::npos);
    EXPECT_EQ(records[1].samples, "");
    EXPECT_EQ(records[1].duration, 0);
    EXPECT_NE(records[2].samples.find("<t>0</t><d>2.0</d>"), std::string::npos);
    // 85 samples end at 84 × 20 = 1680 s.
    EXPECT_NE(records[2].samples.find("<t>1680</t><d>2.0</d>"), std::string::npos);
    EXPECT_EQ(records[2].samples.find("<d>1.0</d>"), std::string::npos);

    std::vector<std::string> profileReads;
    // Characters 7 and 8 of a command are the count, and 40 is 64, the profile block size.
    // Characters 3 to 6 are the address, low byte first.
    for (const auto& c : emu->commands)
        if (c.substr(7, 2) == "40") profileReads.push_back(c.substr(3, 4));
    // 222 bytes of profile from 0x0B30 take four 64-byte blocks: 0x0B30, 0x0B70, 0x0BB0 and
    // 0x0BF0.
    EXPECT_EQ(profileReads, (std::vector<std::string>{"300B", "700B", "B00B", "F00B"}));
    // The pointers, the three slots newest first and the blank slot before them, the blocks.
    EXPECT_EQ(emu->commands.size(), 1u + 4u + 4u);
    EXPECT_EQ(mares.get_status().dives_read, 3);
    EXPECT_EQ(mares.get_status().dives_total, 3);
}

TEST_F(ComputerMaresTest, SlotWhoseReadFailsEndsTheDownload) {
    // Without the slot its profile's length is unknown, and so is where the older dives lie:
    // going on would skip dives for good.
    auto* device = new ScriptedMaresDevice();
    // The pointer answer gives an end of 0x0B64 and newest slot 1, which lies at 0x0100 + 52 =
    // 0x0134.
    device->script.push_back({answerTo(ComputerMares::read_command(0x008A, 3), "0B6401")});
    device->script.push_back({""});  // no answer at all: the read returns -1
    ComputerMares mares(device);
    std::vector<DiveData> records;
    try {
        mares.list_dives(records);
        ADD_FAILURE() << "no error";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(),
                     "The dive computer did not answer the read at address 0x0134 (-1); check the "
                     "cable and try again.");
    }
    // No records are handed out when the walk fails.
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(logged("Error reading (-1) - Data read :"));
}

TEST_F(ComputerMaresTest, WrappedRingGivesTheDivesItStillHolds) {
    // Fifty dives of 255 samples (510 bytes) logged one after the other round the 13520-byte
    // ring, the newest in slot 12: the ring holds the newest 26 whole, the 27th was overwritten.
    std::string image(DeviceMaresEmu::IMAGE_CHARS, 'F');
    // The ring spans 0x0B30 to 0x3FFF, 13520 bytes: room for 26 dives of 510 bytes (13260) plus
    // 260 bytes of a 27th.
    const int ring = 0x4000 - 0x0B30;
    int end = 0x0B30;
    for (int k = 0; k < 50; ++k) {
        // Dive k goes to slot (k + 13) % 50, so dive 49 ends up in slot 12.
        const int slot = (k + 13) % 50;
        image.replace(2 * (0x0100 + 52 * slot), 104,
                      headerSlot(2009, 1 + k / 28, 1 + k % 28, 8, 0, 255, 10 + k, 12));
        for (int i = 0; i < 255; ++i) {
            poke(image, end, 10 + k);  // every sample of dive k at 1.0 + k/10 m
            poke(image, end + 1 == 0x4000 ? 0x0B30 : end + 1, 0);
            // Advances by one sample and wraps back to the ring's start past 0x3FFF.
            end = 0x0B30 + (end - 0x0B30 + 2) % ring;
        }
    }
    poke(image, 0x008A, end >> 8);
    poke(image, 0x008B, end);
    // The newest slot is 62 % 50 = 12.
    poke(image, 0x008C, (49 + 13) % 50);
    const auto records = listed(image);
    ASSERT_EQ(records.size(), 26u);
    for (size_t i = 0; i < records.size(); ++i) {
        // The oldest record kept is dive 24, the 26th counting back from dive 49.
        const int k = 24 + static_cast<int>(i);
        SCOPED_TRACE(k);
        // Every sample of the dive is its own, the one that crosses the ring's top included.
        char depth[32];
        std::snprintf(depth, sizeof depth, "</t><d>%.1f</d>", (10 + k) / 10.0);
        size_t n = 0;
        for (size_t p = records[i].samples.find(depth); p != std::string::npos;
             p = records[i].samples.find(depth, p + 1))
            ++n;
        EXPECT_EQ(n, 255u);
        EXPECT_EQ(records[i].date, "2009-0" + std::to_string(1 + k / 28) + "-" +
                                       (1 + k % 28 < 10 ? "0" : "") + std::to_string(1 + k % 28));
    }
    EXPECT_TRUE(logged("was overwritten; the walk ends"));
}

TEST_F(ComputerMaresTest, MemoryNotLaidOutAsTheComputersIsRefused) {
    // 0x0B2F lies one byte below the ring's start; 50 lies past the slots 0 to 49 used in the
    // wrapped-ring test.
    for (const auto& pointers : {std::make_pair(0x0B2F, 3), std::make_pair(0x0B30, 50)}) {
        std::string image = imageOf({headerSlot(2010, 6, 1, 9, 0, 1, 296, 20)}, "2801");
        poke(image, 0x008A, pointers.first >> 8);
        poke(image, 0x008B, pointers.first);
        poke(image, 0x008C, pointers.second);
        ComputerMares mares(new DeviceMaresEmu(image));
        std::string xml = "before";
        EXPECT_THROW(mares.get_all_dives(xml), NRException);
        // A refused image leaves the caller's document untouched.
        EXPECT_EQ(xml, "before");
    }
}

// ---- document --------------------------------------------------------------------------------

TEST_F(ComputerMaresTest, DocumentWritesOnlyTheValuesThatAreSet) {
    // No device read is needed here, since format_dives only builds text from the records.
    ComputerMares mares(new DeviceMaresEmu(std::string()));
    DiveData bare;
    bare.date = "2006-04-02";
    bare.time = "00:05:00";
    bare.duration = 8;
    bare.samples = "<t>0</t><d>1.2</d>";
    DiveData full = bare;
    full.temperature = 21.0;
    full.altitude = 2;
    full.si_hours = 1;
    full.si_minutes = 30;
    full.o2 = 32.5;
    full.pres_start = 200;
    full.pres_end = 50.25;
    full.temp_end = 19;
    full.rep_dive_num = 2;
    // Printed with six significant digits, giving 25.1235.
    full.temp_air = 25.123456789;
    DiveData nothing;
    // A NaN temperature still counts as set and prints as nan; the other fields, left at their
    // defaults, are omitted.
    nothing.temperature = std::numeric_limits<double>::quiet_NaN();
    std::string xml = "x";
    // format_dives appends to xml, keeping its leading "x".
    mares.format_dives({bare, full, nothing}, xml);
    // PROGRAM is always written, empty when no program field is set, while SAMPLES appears only
    // when there are samples. A surface interval of 1 h 30 min becomes 5400 s.
    EXPECT_EQ(xml,
              std::string("x") + OPENING +
                  "<DIVE><DATE>2006-04-02</DATE><TIME>00:05:00</TIME><DURATION>8</DURATION>"
                  "<PROGRAM></PROGRAM><SAMPLES><t>0</t><d>1.2</d></SAMPLES></DIVE>"
                  "<DIVE><DATE>2006-04-02</DATE><TIME>00:05:00</TIME><DURATION>8</DURATION>"
                  "<TEMPERATURE>21</TEMPERATURE><ALTITUDE>2</ALTITUDE>"
                  "<SURFACEINTERVAL>5400</SURFACEINTERVAL><GASES><MIX>32.5</MIX></GASES>"
                  "<PROGRAM><PRESSTART>200</PRESSTART><PRESEND>50.25</PRESEND><TEMPEND>19</TEMPEND>"
                  "<REPDIVENUM>2</REPDIVENUM><TEMPAIR>25.1235</TEMPAIR></PROGRAM>"
                  "<SAMPLES><t>0</t><d>1.2</d></SAMPLES></DIVE>"
                  "<DIVE><TEMPERATURE>nan</TEMPERATURE><PROGRAM></PROGRAM></DIVE>" +
                  CLOSING);
}

TEST_F(ComputerMaresTest, MemoryWithoutDivesGivesTheEmptyEnvelope) {
    ComputerStatus status;
    // An empty image gives no dives, yet the download still completes with state 2 and counts of
    // 0.
    EXPECT_EQ(download(std::string(), &status), std::string(OPENING) + CLOSING);
    EXPECT_EQ(status.dives_read, 0);
    EXPECT_EQ(status.dives_total, 0);
    EXPECT_EQ(status.state, 2);
    EXPECT_TRUE(logged("Found 0 dives"));
}

// ---- the emulated computer -------------------------------------------------------------------

TEST_F(ComputerMaresTest, EmulatedComputerGivesItsFortyOneDives) {
    ComputerMares mares("");
    std::string xml;
    EXPECT_EQ(mares.get_all_dives(xml), 0);
    const ComputerStatus s = mares.get_status();
    EXPECT_EQ(s.dives_read, 41);
    EXPECT_EQ(s.dives_total, 41);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.percent, 100);

    ASSERT_EQ(xml.rfind(OPENING, 0), 0u);
    ASSERT_EQ(xml.substr(xml.size() - std::string(CLOSING).size()), CLOSING);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = xml.find(what); p != std::string::npos; p = xml.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<DIVE>"), 41u);
    // The 41 dives hold 3997 samples in all.
    EXPECT_EQ(count("<t>"), 3997u);
    const std::string first = xml.substr(xml.find("<DIVE>"), xml.find("</DIVE>") - xml.find("<DIVE>"));
    EXPECT_EQ(first.rfind("<DIVE><DATE>2006-04-02</DATE><TIME>00:05:00</TIME><DURATION>8</DURATION>"
                          "<TEMPERATURE>16</TEMPERATURE><PROGRAM><PRESSTART>",
                          0),
              0u);
    // The first dive has 26 samples, the last at t = 500.
    EXPECT_NE(first.find("<t>500</t>"), std::string::npos);
    EXPECT_EQ(first.find("<t>520</t>"), std::string::npos);
    const std::string last = xml.substr(xml.rfind("<DIVE>"));
    EXPECT_EQ(last.rfind("<DIVE><DATE>2010-06-29</DATE><TIME>14:14:00</TIME>", 0), 0u);
    // Every read of the emulator succeeds on its first attempt.
    EXPECT_EQ(loggedCount("Read attempt #1"), 0);
    EXPECT_EQ(loggedCount("CRC Error"), 0);
}

TEST_F(ComputerMaresTest, EmulatedDivesLookLikeDivesAndAgreeWithTheirHeaders) {
    const auto records = listed(DeviceMaresEmu::canned_image());
    ASSERT_EQ(records.size(), 41u);
    std::string previous;
    for (const DiveData& d : records) {
        SCOPED_TRACE(d.date + " " + d.time);
        std::vector<double> depths;
        for (size_t p = d.samples.find("<d>"); p != std::string::npos; p = d.samples.find("<d>", p + 1))
            depths.push_back(std::stod(d.samples.substr(p + 3)));
        // Each emulated dive has at least 20 samples.
        ASSERT_GE(depths.size(), 20u);
        // When several samples tie, max_element picks the first of them.
        const auto deepest = std::max_element(depths.begin(), depths.end());
        // The header's whole metres are the deepest sample's.
        EXPECT_EQ(d.max_depth, std::floor(*deepest + 1e-9));
        // Starts and ends near the surface, deepest in between.
        EXPECT_LT(depths.front(), 2.0);
        EXPECT_LT(depths.back(), 1.0);
        // The deepest sample is neither the first nor the last.
        EXPECT_GT(deepest - depths.begin(), 0);
        EXPECT_LT(depths.end() - deepest, static_cast<long>(depths.size()) - 1);
        // No ascent faster than 10 m a minute (3.3 m between samples) before the last metres.
        for (size_t i = 1; i + 2 < depths.size(); ++i) EXPECT_LE(depths[i - 1] - depths[i], 3.4);
        EXPECT_GT(d.temperature, 5);
        EXPECT_LT(d.temperature, 30);
        // Date and time as text compare in time order, so dives come out oldest first with no two
        // alike.
        EXPECT_GT(d.date + d.time, previous);
        previous = d.date + d.time;
    }
}

// ---- damage, progress and cancel over a whole download ----------------------------------------

// The canned computer, whose answers to one read command are damaged (a data character
// changed) the given number of times; it can also run a hook on each command.
class FaultyEmu : public RecordingEmu {
public:
    // target is a read command as text; damaged counts how many of its answers are spoiled.
    FaultyEmu(const std::string& target_, int damaged_) : target(target_), damaged(damaged_) {}
    int write_serial(const unsigned char* bytes, int length) override {
        const int n = RecordingEmu::write_serial(bytes, length);
        if (on_write) on_write();
        // Only commands equal to target arm the damage, and only while the count lasts.
        if (commands.back() == target && damaged > 0) {
            --damaged;
            damage = true;
        }
        return n;
    }
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override {
        const int n = DeviceMaresEmu::read_serial(buffer, length, timeout);
        // The first data character follows the 12-character echo and the '<'.
        if (damage && n >= 14) {
            // Swapping 0 and 1 keeps the character a hex digit, so only the checksum can catch it.
            // The flag stays armed until a read returns at least 14 characters.
            buffer[13] = buffer[13] == '0' ? '1' : '0';
            damage = false;
        }
        return n;
    }
    // Counts closes for the cancel test.
    void close() override { ++closes; }

    std::function<void()> on_write;
    int closes = 0;

private:
    std::string target;
    int damaged;
    bool damage = false;
};

TEST_F(ComputerMaresTest, BlockDamagedOnceIsReadAgainAndNeverReachesTheDocument) {
    // The clean download is the reference that the damaged runs must match exactly.
    const std::string expected = download(DeviceMaresEmu::canned_image());
    // The first dive's header slot and the first profile block.
    for (const std::string& target :
         {ComputerMares::read_command(0x0100, 52), ComputerMares::read_command(0x0B30, 64)}) {
        SCOPED_TRACE(target);
        auto* emu = new FaultyEmu(target, 1);
        ComputerMares mares(emu);
        std::string xml;
        EXPECT_EQ(mares.get_all_dives(xml), 0);
        EXPECT_EQ(xml, expected);
        // The damaged read plus its one retry.
        EXPECT_EQ(std::count(emu->commands.begin(), emu->commands.end(), target), 2);
    }
}

TEST_F(ComputerMaresTest, BlockAlwaysDamagedFailsTheDownload) {
    // 1000 damaged answers outlast every retry of the first profile block.
    auto* emu = new FaultyEmu(ComputerMares::read_command(0x0B30, 64), 1000);
    ComputerMares mares(emu);
    std::string xml = "before";
    try {
        mares.get_all_dives(xml);
        ADD_FAILURE() << "no error";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(),
                     "The dive computer sent damaged data several times at address 0x0B30; check "
                     "the cable and try again.");
    }
    EXPECT_EQ(xml, "before");
    EXPECT_EQ(mares.get_status().state, 1);
    // The pointers, the 41 slots and the blank one before them, then five tries of the first
    // profile block.
    EXPECT_EQ(emu->commands.size(), 1u + 42u + 5u);
}

TEST_F(ComputerMaresTest, ProgressFollowsTheLogbookThenTheDives) {
    auto* emu = new FaultyEmu("", 0);
    ComputerMares mares(emu);
    std::vector<ComputerStatus> seen;  // at each command
    // Recorded after each command is handed to the emulator, so seen[i] pairs with commands[i].
    emu->on_write = [&] { seen.push_back(mares.get_status()); };
    std::string xml;
    mares.get_all_dives(xml);
    ASSERT_EQ(seen.size(), emu->commands.size());
    // The pointers and 42 slots while the count is unknown, then the profile blocks with it.
    ASSERT_GT(seen.size(), 43u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(emu->commands[i]);
        EXPECT_EQ(seen[i].state, 1);
        // The total is unknown during commands 0 to 42, the pointers and the 42 slot reads.
        EXPECT_EQ(seen[i].dives_total, i < 43 ? -1 : 41);
        EXPECT_LT(seen[i].percent, 100);
        if (i > 0) {
            EXPECT_GE(seen[i].percent, seen[i - 1].percent);
            EXPECT_GE(seen[i].dives_read, seen[i - 1].dives_read);
        }
    }
    // At the last slot read, integer arithmetic gives 41 × 49 / 50 = 2009 / 50 = 40 percent.
    EXPECT_EQ(seen[42].percent, 41 * 49 / 50);
    // The last command is the final profile block; only after it do the counts reach 41 and 100
    // percent.
    EXPECT_EQ(seen.back().dives_read, 40);
    EXPECT_GT(seen.back().percent, 90);
    EXPECT_EQ(mares.get_status().percent, 100);
    EXPECT_EQ(mares.get_status().dives_read, 41);
}

TEST_F(ComputerMaresTest, CancelStopsBeforeTheNextReadAndClosesThePort) {
    auto* emu = new FaultyEmu("", 0);
    ComputerMares mares(emu);
    emu->on_write = [&] {
        // Cancels during the third command, which is still within the slot walk.
        if (emu->commands.size() == 3) mares.cancel();
    };
    std::string xml = "before";
    EXPECT_THROW(mares.get_all_dives(xml), DownloadCancelled);
    EXPECT_EQ(xml, "before");
    // The cancel is noticed before the fourth command is sent.
    EXPECT_EQ(emu->commands.size(), 3u);
    EXPECT_EQ(emu->closes, 1);
    const ComputerStatus s = mares.get_status();
    // A cancel ends with state 2 and the total still unknown, unlike a failed download, which
    // stays at state 1.
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.dives_total, -1);
    EXPECT_LT(s.percent, 100);
    EXPECT_TRUE(logged("Download cancelled"));
}

TEST_F(ComputerMaresTest, CancelBetweenRetriesOfASilentLine) {
    auto* device = new ScriptedMaresDevice();
    for (int i = 0; i < 5; ++i) device->script.push_back({"", true});
    ComputerMares mares(device);
    // The user gives up while the port is reopened after the second time-out.
    device->on_open = [&] {
        // Cancels during the second reopening, after the second timeout.
        if (device->opens == 2) mares.cancel();
    };
    std::string xml;
    EXPECT_THROW(mares.get_all_dives(xml), DownloadCancelled);
    // No third attempt is sent once the cancel is seen.
    EXPECT_EQ(device->writes.size(), 2u);
    EXPECT_EQ(mares.get_status().state, 2);
}

}  // namespace
