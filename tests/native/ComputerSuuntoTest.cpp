/*
 * Tests the Suunto driver's serial protocol and its dive parsing. Covered are the XOR checksum,
 * how memory-read answers are checked, how dive packets are joined and where a dive ends, how
 * headers and profiles become XML, and how download status, progress and cancelling behave. Most
 * tests use DriverOf. It swaps the computer's device for a ScriptedDevice. The test queues answers
 * per command byte and then inspects what was written, what is left unread and how often the port
 * was closed. Tests that build ComputerSuunto("") directly run against the emulated Vyper. SetUp
 * empties the log before each test, so logHas only sees lines from that test.
 */
#include <gtest/gtest.h>

#include <string>

#include "ScriptedDevice.h"
#include "core/Logger.h"
#include "native/ComputerSuunto.h"
#include "native/DeviceSuuntoEmu.h"

namespace {

// The driver without the computer's pause before each command.
class QuickSuunto : public ComputerSuunto {
public:
    // Built like the emulated driver used in the other tests; DriverOf then replaces the device it
    // created.
    QuickSuunto() : ComputerSuunto("") {}

protected:
    // With the pause gone, scripted exchanges run back to back and the tests stay fast.
    void pause_before_command() override {}
};

// A driver on the emulator whose device is swapped for a scripted one.
template <class D = ScriptedDevice>
struct DriverOf {
    // Declared before device, so the computer and its own device exist before the constructor
    // swaps them.
    QuickSuunto computer;
    // The test keeps this pointer to script answers and to read written, queue, closes and
    // empty_result after the swap.
    D* device = new D();
    DriverOf() {
        // The device created by the computer is deleted first; otherwise overwriting the pointer
        // would leak it.
        delete computer.device;
        computer.device = device;
    }
};
using Driver = DriverOf<>;

// Parses the bytes as a Vyper dive and formats them. Download tests use it as their expected text,
// so they check that the download path gives the same XML as a direct parse.
std::string diveXml(const Bytes& dive) {
    DiveData record;
    EXPECT_TRUE(ComputerSuunto::parse_dive(dive.data(), static_cast<int>(dive.size()),
                                           MODEL_VYPER, record));
    std::string xml;
    ComputerSuunto::format_dive(record, xml);
    return xml;
}

class ComputerSuuntoTest : public ::testing::Test {
protected:
    // DEBUG lets logHas match lines of every level; binData is cleared as well as the text log.
    void SetUp() override {
        Logger::clear();
        Logger::binData.clear();
        Logger::setLogLevel("DEBUG");
    }
};

// Worked values: 0x05^0x00^0x24^0x01 = 0x20 for a one-byte read at 0x0024, 0x08^0xA5 = 0xAD for
// the first-dive command, 0x09^0xA5 = 0xAC for the next-dive command. A length of 0 gives 0.
TEST_F(ComputerSuuntoTest, ChecksumIsTheXorOfTheBytes) {
    const unsigned char read[] = {0x05, 0x00, 0x24, 0x01};
    const unsigned char first[] = {0x08, 0xA5};
    const unsigned char next[] = {0x09, 0xA5};
    EXPECT_EQ(ComputerSuunto::generate_crc(read, 4), 0x20);
    EXPECT_EQ(ComputerSuunto::generate_crc(first, 2), 0xAD);
    EXPECT_EQ(ComputerSuunto::generate_crc(next, 2), 0xAC);
    EXPECT_EQ(ComputerSuunto::generate_crc(read, 0), 0);
}

// Equal pointers from two calls show the list is built once. Entry 0 is the serial driver with its
// port name; entry 1 is the emulator, which needs no port.
TEST_F(ComputerSuuntoTest, CatalogueIsBuiltOnceWithBothEntries) {
    const ComputerSupportList* list = ComputerSuunto::support();
    EXPECT_EQ(list, ComputerSuunto::support());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].label(), "Suunto Vyper (Nerelio internal driver)");
    EXPECT_EQ((*list)[0].type, "SUUNTO");
    EXPECT_EQ((*list)[0].ports, std::vector<std::string>{"tty.usbserial-PtTFP8W4"});
    EXPECT_EQ((*list)[1].type, "SUUNTO EMU");
    EXPECT_EQ((*list)[1].ports, std::vector<std::string>{"NO PORT NEEDED"});
}

// A read answer repeats the 4-byte command, then the data, then the XOR of all of it. For data
// 0x0A: 0x20^0x0A = 0x2A, so 0x2B or a missing byte is a checksum error. Four 0xFF bytes or
// silence count as "unconnected". An answer with another header raises nothing and leaves the
// buffer alone.
TEST_F(ComputerSuuntoTest, MemoryReadSendsTheCommandAndChecksTheAnswer) {
    struct Case {
        const char* name;
        Bytes answer;
        const char* error;  // nullptr: no error
        unsigned char expected;
    };
    const Case cases[] = {
        {"good answer", {0x05, 0x00, 0x24, 0x01, 0x0A, 0x2A}, nullptr, 0x0A},
        {"bad checksum", {0x05, 0x00, 0x24, 0x01, 0x0A, 0x2B}, "CRC Error while reading", 0},
        {"checksum missing", {0x05, 0x00, 0x24, 0x01, 0x0A}, "CRC Error while reading", 0},
        {"interface without computer", {0xFF, 0xFF, 0xFF, 0xFF}, "Computer seems unconnected", 0},
        {"silence", {}, "Computer seems unconnected", 0},
        {"other header", {0x06, 0x00, 0x24, 0x01, 0x0A, 0x2A}, nullptr, 0x77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        // Queues the scripted reply to the command whose first byte is 0x05.
        d.device->answer(0x05, c.answer);
        // The 0x77 fill shows which cases leave the buffer untouched.
        unsigned char buffer[2] = {0x77, 0x77};
        if (c.error) {
            try {
                d.computer.read(0x0024, buffer, 1);
                ADD_FAILURE() << "no error";
            } catch (const NRException& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            d.computer.read(0x0024, buffer, 1);
            EXPECT_EQ(buffer[0], c.expected);
        }
        // In every case, error or not, exactly one command goes out, so a failed read is not
        // retried.
        ASSERT_EQ(d.device->written.size(), 1u);
        EXPECT_EQ(d.device->written[0], (Bytes{0x05, 0x00, 0x24, 0x01, 0x20}));
    }
    // The log is not cleared between cases, so these lines can come from any case. The
    // bad-checksum case logs every byte it received.
    EXPECT_TRUE(logHas("Sending command to Suunto :  05 00 24 01 20", "INFO"));
    EXPECT_TRUE(logHas("CRC Error -- Data read : 05 00 24 01 0A 2B", "INFO"));
}

// The emulated computer answers the model read with the Vyper's code, and the driver logs the
// digits it read.
TEST_F(ComputerSuuntoTest, ModelOfTheEmulatedVyper) {
    ComputerSuunto computer("");
    EXPECT_EQ(computer._get_model(), MODEL_VYPER);
    EXPECT_TRUE(logHas("Model digits : 10 0"));
}

// A 0x08 answer of 32+32+5 payload bytes gives 69. The short packet ends the dive. Byte 63 is the
// last of the second full packet and byte 64 is the first of the short one. A zero-length packet
// after 0x09 gives 0. Each command is cmd, 0xA5, cmd^0xA5.
TEST_F(ComputerSuuntoTest, DiveCommandsAndPacketAssembly) {
    Bytes b32(32, 0x11), b5(5, 0x22);
    Driver d;
    d.device->answer(0x08, concat({packet(0x08, b32), packet(0x08, b32), packet(0x08, b5)}));
    d.device->answer(0x09, {0x09, 0x00, 0x09});
    unsigned char buffer[ComputerSuunto::DIVE_CAPACITY];
    EXPECT_EQ(d.computer.get_dive(0x08, buffer, ComputerSuunto::DIVE_CAPACITY), 69);
    EXPECT_EQ(buffer[63], 0x11);
    EXPECT_EQ(buffer[64], 0x22);
    EXPECT_EQ(d.computer.get_dive(0x09, buffer, ComputerSuunto::DIVE_CAPACITY), 0);
    ASSERT_EQ(d.device->written.size(), 2u);
    EXPECT_EQ(d.device->written[0], (Bytes{0x08, 0xA5, 0xAD}));
    EXPECT_EQ(d.device->written[1], (Bytes{0x09, 0xA5, 0xAC}));
}

// empty_result is what the scripted read returns once its queue is empty. The cases use -3 (the
// silent-port cases) and -1 (the emulator running out). In "shorter packet" the dive stops at 32+5
// = 37 bytes, and the next 3+32 = 35-byte packet stays queued. If an empty packet follows a full
// one, the 32 bytes already read are dropped, 0 is returned and the rest stays unread.
TEST_F(ComputerSuuntoTest, WhereADiveEnds) {
    const Bytes b32(32, 0x33), b5(5, 0x44);
    struct Case {
        const char* name;
        Bytes answer;
        int empty_result;
        int size;       // what get_dive returns
        size_t unread;  // bytes left in the queue
    };
    const Case cases[] = {
        {"shorter packet", concat({packet(0x08, b32), packet(0x08, b5), packet(0x08, b32)}), -1,
         37, 35},
        // The computer sends nothing after a dive's last packet, full or not.
        {"silent port after full packets", concat({packet(0x08, b32), packet(0x08, b32)}), -3, 64,
         0},
        {"emulator out of bytes after full packets", concat({packet(0x08, b32), packet(0x08, b32)}),
         -1, 64, 0},
        // An empty packet is the end of the memory: a dive cut by it was partly overwritten.
        {"end of memory inside a dive", concat({packet(0x08, b32), packet(0x08, {}), packet(0x08, b32)}),
         -1, 0, 35},
        {"end of memory first", packet(0x08, {}), -3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        Driver d;
        d.device->empty_result = c.empty_result;
        d.device->answer(0x08, c.answer);
        unsigned char buffer[ComputerSuunto::DIVE_CAPACITY];
        EXPECT_EQ(d.computer.get_dive(0x08, buffer, ComputerSuunto::DIVE_CAPACITY), c.size);
        EXPECT_EQ(d.device->queue.size(), c.unread);
        // Only the dive cut by the end of memory may log the dropping warning.
        EXPECT_EQ(logHas("End of the profile memory inside a dive; dropping its 32 bytes", "WARNING"),
                  std::string(c.name) == "end of memory inside a dive");
    }
}

// makeDive adds 19 bytes to its profile here: 45+19 = 64 and 13+19 = 32. Both dives are whole
// packets, so each ends on the silent read, not on a short packet. The final zero-length 0x09
// packet ends the download.
TEST_F(ComputerSuuntoTest, DivesOfWholePacketsDownload) {
    // 64 and 32 bytes: both end on a full packet, then silence.
    const Bytes first = makeDive(Bytes(45, 0x01));
    const Bytes second = makeDive(Bytes(13, 0x02), 9);
    ASSERT_EQ(first.size(), 64u);
    ASSERT_EQ(second.size(), 32u);
    Driver d;
    // -3 makes the read after the last full packet look like a silent port.
    d.device->empty_result = -3;
    d.device->answer(0x08, diveAnswer(0x08, first));
    d.device->answer(0x09, diveAnswer(0x09, second));
    d.device->answer(0x09, packet(0x09, {}));
    std::string xml;
    EXPECT_EQ(d.computer.get_all_dives(xml), 0);
    EXPECT_EQ(xml,
              "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device>"
              "<REPGROUP>" +
                  diveXml(first) + diveXml(second) + "</REPGROUP></profile>");
    // dives_total is set once the download ends and counts the dives downloaded.
    EXPECT_EQ(d.computer.get_status().dives_total, 2);
}

// Each failure message carries the bytes received in hex. Length 0x21 = 33 is over 32. 0x09 is the
// wrong reply to 0x08. Length 3 with 2 bytes is truncated. The 0x00 fails the checksum, since
// 0x08^0x01^0x01 = 0x08.
TEST_F(ComputerSuuntoTest, BrokenDiveAnswersRaiseWithTheBytesReceived) {
    struct Case {
        const char* name;
        Bytes answer;
        int empty_result;
        std::string message;
        std::string log = "";  // "": the message itself
    };
    // A computer that does not answer at all is not in transfer mode or not connected; the log
    // keeps the protocol's words.
    const std::string noAnswer =
        "The dive computer does not answer. Check the cable and put the computer in transfer mode.";
    const Case cases[] = {
        {"length above 32", {0x08, 0x21, 0x01}, -1,
         "Illegal packet length. --- Read data :  08 21"},
        {"wrong command byte", {0x09, 0x00, 0x09}, -1, "Illegal start of packet. --- Read data :  09"},
        {"silent port", {}, -3, noAnswer, "Illegal start of packet. --- Read data : "},
        {"emulator without an answer", {}, -1, noAnswer, "Illegal start of packet. --- Read data : "},
        {"length missing", {0x08}, -3, "Illegal packet length. --- Read data :  08"},
        {"truncated packet", {0x08, 0x03, 0x01, 0x02}, -3,
         "Unexpected end of packet --- Read data :  08 03 01 02"},
        {"bad checksum", {0x08, 0x01, 0x01, 0x00}, -1,
         "CRC check failure. --- Read data :  08 01 01 00"},
        {"checksum missing", {0x08, 0x01, 0x01}, -3, "CRC check failure. --- Read data :  08 01 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        Driver d;
        d.device->empty_result = c.empty_result;
        d.device->answer(0x08, c.answer);
        unsigned char buffer[64];
        try {
            d.computer.get_dive(0x08, buffer, sizeof buffer);
            ADD_FAILURE() << "no error";
        } catch (const NRException& e) {
            EXPECT_EQ(e.what(), c.message);
            // When a case sets a separate log text, the ERROR log has the protocol wording while
            // the exception has the user message.
            EXPECT_TRUE(logHas(c.log.empty() ? c.message : c.log, "ERROR"));
        }
    }
}

// One 32-byte packet does not fit the 20-byte buffer, and the test expects an NRException for it.
TEST_F(ComputerSuuntoTest, DiveLongerThanTheBufferFailsItsChecksum) {
    Driver d;
    d.device->answer(0x08, packet(0x08, Bytes(32, 0x01)));
    unsigned char buffer[20];
    EXPECT_THROW(d.computer.get_dive(0x08, buffer, sizeof buffer), NRException);
}

// Worked values from the cases: year 10 → 2010, 95 → 1995, 89 → 2089. O2 0 reads as air, 0.21, and
// N2 is 1 - O2. Pressure byte 100 gives 200. Surface interval 1 h 30 min gives (60+30)×60 = 5400
// s.
TEST_F(ComputerSuuntoTest, HeaderFields) {
    struct Case {
        unsigned char year, o2, pressure, siHours, siMinutes;
        const char* expect;
    };
    const Case cases[] = {
        {10, 0, 100, 1, 30, "<DATE>2010-07-31</DATE><TIME>14:34:00</TIME>"},
        {95, 0, 100, 0, 0, "<DATE>1995-07-31</DATE>"},
        {89, 0, 100, 0, 0, "<DATE>2089-07-31</DATE>"},
        {10, 0, 100, 0, 0, "<O2>0.210000</O2><N2>0.790000</N2>"},
        {10, 32, 100, 0, 0, "<O2>0.320000</O2><N2>0.680000</N2>"},
        {10, 0, 100, 0, 0, "<PRESSTART>200.000000</PRESSTART><PRESEND>0.000000</PRESEND>"},
        {10, 0, 100, 1, 30, "<SURFACEINTERVAL>5400</SURFACEINTERVAL>"},
        {10, 0, 100, 0, 0,
         "<TEMPERATURE>22.000000</TEMPERATURE><ALTITUDE>0</ALTITUDE><SURFACEINTERVAL>0<"},
        {10, 0, 100, 0, 0, "<TEMPEND>23.000000</TEMPEND><REPDIVENUM>20</REPDIVENUM>"
                           "<TEMPAIR>30.000000</TEMPAIR>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        // Every case builds a one-sample dive and only checks that its own fragment appears.
        std::string xml = diveXml(makeDive({0x0A}, c.year, 20, c.o2, c.pressure, c.siHours,
                                           c.siMinutes));
        EXPECT_NE(xml.find(c.expect), std::string::npos) << xml;
    }
}

// Each profile byte is a signed depth change of that many feet, and each sample adds the interval.
// 0x0A is +10 ft = 3.048 m and 0xF6 is -10 ft. Marker bytes add alarms but no depth sample. 0x87
// takes the next byte, 32, as the new O2 percent, and the 0x00 after it is a zero change at t=10.
TEST_F(ComputerSuuntoTest, ProfileWalk) {
    struct Case {
        const char* name;
        Bytes profile;
        unsigned char interval;
        const char* samples;
    };
    const Case cases[] = {
        {"descent and ascent", {0x0A, 0x0A, 0xF6}, 20,
         "<t>0.000000</t><d>0.000000</d><t>20.000000</t><d>3.048000</d>"
         "<t>40.000000</t><d>6.096000</d><t>60.000000</t><d>3.048000</d>"},
        {"markers", {0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x81, 0x79, 0x82, 0x83, 0x86}, 1,
         "<t>0.000000</t><d>0.000000</d><ALARM>ASCENT</ALARM><ALARM>ERROR</ALARM>"
         "<ALARM>BOOKMARK</ALARM><ALARM>SURFACE</ALARM><ALARM>DECO</ALARM>"
         "<ALARM>ERROR</ALARM><ALARM>ERROR</ALARM>"},
        {"gas switch consumes its value", {0x87, 32, 0x00}, 10,
         "<t>0.000000</t><d>0.000000</d><SWITCH>32.000000</SWITCH>"
         "<t>10.000000</t><d>0.000000</d>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = diveXml(makeDive(c.profile, 10, c.interval));
        EXPECT_NE(xml.find(std::string("<SAMPLES>") + c.samples + "</SAMPLES>"),
                  std::string::npos)
            << xml;
    }
    DiveData record;
    Bytes dive = makeDive({0x0A, 0x0A, 0xF6});
    ComputerSuunto::parse_dive(dive.data(), static_cast<int>(dive.size()), MODEL_VYPER, record);
    // The maximum is 20 ft = 6.096 m. Three samples at 20 s each give a duration of 60.
    EXPECT_NEAR(record.max_depth, 6.096, 1e-9);
    EXPECT_EQ(record.duration, 60);
}

TEST_F(ComputerSuuntoTest, DurationRoundsToWholeMinutes) {
    // Seconds are rounded to the nearest minute: 3960/60 = 66, 90 s = 1.5 → 2, 20 s → 0.
    for (auto [seconds, text] : {std::pair<int, const char*>{3960, "66"}, {90, "2"}, {20, "0"}}) {
        DiveData record;
        record.duration = seconds;
        std::string xml;
        ComputerSuunto::format_dive(record, xml);
        EXPECT_NE(xml.find(std::string("<DURATION>") + text + "</DURATION>"), std::string::npos)
            << seconds;
    }
}

// Under 15 bytes, including 0, parse_dive returns false before writing the record, so date stays
// "kept".
TEST_F(ComputerSuuntoTest, ShortOrEdgeDivesStayInsideTheirBytes) {
    DiveData record;
    record.date = "kept";
    // Too short for the header: refused, record untouched.
    Bytes tiny(14, 0x01);
    EXPECT_FALSE(ComputerSuunto::parse_dive(tiny.data(), 14, MODEL_VYPER, record));
    EXPECT_FALSE(ComputerSuunto::parse_dive(tiny.data(), 0, MODEL_VYPER, record));
    EXPECT_EQ(record.date, "kept");
    // A gas switch as the very first byte has no value below it.
    Bytes dive = makeDive({});
    dive.erase(dive.begin(), dive.begin() + 4);  // profile area now starts at the end marker
    dive[0] = 0x87;
    EXPECT_TRUE(ComputerSuunto::parse_dive(dive.data(), static_cast<int>(dive.size()),
                                           MODEL_VYPER, record));
    // The 0x87 has no value below it, so only the first sample is written and nothing is read
    // outside the bytes.
    EXPECT_EQ(record.samples, "<t>0.000000</t><d>0.000000</d>");
    // Model 1 reads only its last two bytes as header.
    Bytes spyder{0x80, 0x0A, 18, 0};
    EXPECT_TRUE(ComputerSuunto::parse_dive(spyder.data(), 4, MODEL_SPYDER_OLD, record));
    // Of the four bytes, 18 is read as the temperature. The 0x0A is one +10 ft step one second in.
    EXPECT_EQ(record.temperature, 18);
    EXPECT_EQ(record.samples, "<t>0.000000</t><d>0.000000</d><t>1.000000</t><d>3.048000</d>");
}

// Before any download, both counts are -1 and state and percent are 0. get_all_dives appends to
// the string it is given, so "kept:" stays in front.
TEST_F(ComputerSuuntoTest, EmulatedDownload) {
    ComputerSuunto computer("");
    ComputerStatus s = computer.get_status();
    EXPECT_EQ(s.dives_read, -1);
    EXPECT_EQ(s.dives_total, -1);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.percent, 0);

    std::string xml = "kept:";
    EXPECT_EQ(computer.get_all_dives(xml), 0);
    const std::string open =
        "kept:<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device>"
        "<REPGROUP><DIVE><DATE>2010-07-31</DATE><TIME>14:34:00</TIME><DURATION>66</DURATION>";
    EXPECT_EQ(xml.substr(0, open.size()), open);
    EXPECT_EQ(xml.substr(xml.size() - 38), "</SAMPLES></DIVE></REPGROUP></profile>");

    // The canned dive is the newest of the five and comes first.
    const std::string first = xml.substr(0, xml.find("</DIVE>"));
    size_t points = 0;
    // Counts "<t>" tags in the first dive only: one per depth sample.
    for (size_t at = first.find("<t>"); at != std::string::npos; at = first.find("<t>", at + 1))
        ++points;
    EXPECT_EQ(points, 199u);
    size_t ascent = xml.find("<ALARM>ASCENT</ALARM>"), deco = xml.find("<ALARM>DECO</ALARM>"),
           surface = xml.find("<ALARM>SURFACE</ALARM>");
    ASSERT_NE(ascent, std::string::npos);
    ASSERT_NE(deco, std::string::npos);
    ASSERT_NE(surface, std::string::npos);
    EXPECT_LT(ascent, deco);
    EXPECT_LT(deco, surface);
    // 3960 s is the canned dive's last sample time and matches its DURATION of 66 minutes.
    EXPECT_NE(xml.find("<t>3960.000000</t>"), std::string::npos);

    s = computer.get_status();
    EXPECT_EQ(s.dives_read, 5);
    EXPECT_EQ(s.dives_total, 5);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.percent, 100);
    EXPECT_TRUE(logHas("Found 5 dives", "INFO"));
}

// An empty packet as the answer to the first command means no dives. Status still ends complete at
// 100%, and the port is closed once.
TEST_F(ComputerSuuntoTest, DownloadWithoutDives) {
    Driver d;
    d.device->answer(0x08, {0x08, 0x00, 0x08});
    std::string xml;
    d.computer.get_all_dives(xml);
    EXPECT_EQ(xml,
              "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device>"
              "<REPGROUP></REPGROUP></profile>");
    ComputerStatus s = d.computer.get_status();
    EXPECT_EQ(s.dives_read, 0);
    EXPECT_EQ(s.dives_total, 0);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(d.device->closes, 1);
    EXPECT_TRUE(logHas("Found 0 dives"));
}

// The 5-byte dive is skipped with a warning and is not counted as read. The long dive has 4300+19
// = 4319 bytes. Its last sample is 4300 × 20 s = 86000 s, so the whole dive was kept.
TEST_F(ComputerSuuntoTest, ShortDiveIsSkippedAndLongDiveKept) {
    // A 5-byte dive, then one longer than a 4 KB buffer would hold, then the end.
    Bytes longProfile(4300, 0x00);
    Bytes longDive = makeDive(longProfile);
    Driver d;
    d.device->answer(0x08, packet(0x08, Bytes(5, 0x0A)));
    d.device->answer(0x09, diveAnswer(0x09, longDive));
    d.device->answer(0x09, {0x09, 0x00, 0x09});
    std::string xml;
    d.computer.get_all_dives(xml);
    EXPECT_TRUE(logHas("Skipping a dive of 5 bytes", "WARNING"));
    EXPECT_EQ(d.computer.get_status().dives_read, 1);
    EXPECT_NE(xml.find("<t>86000.000000</t><d>0.000000</d></SAMPLES></DIVE></REPGROUP>"),
              std::string::npos);
}

// Length 0x40 = 64 is over 32, so the first dive fails. State stays 1 (running) and the port is
// not closed.
TEST_F(ComputerSuuntoTest, FailedDownloadStaysRunning) {
    Driver d;
    d.device->answer(0x08, {0x08, 0x40});
    std::string xml;
    EXPECT_THROW(d.computer.get_all_dives(xml), NRException);
    EXPECT_EQ(d.computer.get_status().state, 1);
    EXPECT_EQ(d.device->closes, 0);
}

// Percent is bytes received × 100 / 8079, in integer division: 319 → 3, 1938 → 23, 1970 → 24. Each
// value is sampled when a command goes out, before its answer. dives_total stays -1 until the end.
TEST_F(ComputerSuuntoTest, ProgressFollowsTheBytesReceived) {
    // Three dives of 319, 1619 and 32 bytes: 319, 1938 and 1970 bytes of the 8079-byte memory.
    const Bytes dives[] = {makeDive(Bytes(300, 0x00)), makeDive(Bytes(1600, 0x00)),
                           makeDive(Bytes(13, 0x00))};
    Driver d;
    d.device->answer(0x08, diveAnswer(0x08, dives[0]));
    d.device->answer(0x09, diveAnswer(0x09, dives[1]));
    d.device->answer(0x09, diveAnswer(0x09, dives[2]));
    d.device->answer(0x09, packet(0x09, {}));
    std::vector<ComputerStatus> seen;  // at each command, before its answer
    // on_write runs as each command is written, so the status it records is the one before that
    // command's answer.
    d.device->on_write = [&](const Bytes&) { seen.push_back(d.computer.get_status()); };
    std::string xml;
    d.computer.get_all_dives(xml);
    ASSERT_EQ(seen.size(), 4u);
    const int percents[] = {0, 319 * 100 / 8079, 1938 * 100 / 8079, 1970 * 100 / 8079};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].state, 1);
        EXPECT_EQ(seen[i].percent, percents[i]);
        EXPECT_EQ(seen[i].dives_read, static_cast<int>(i));
        EXPECT_EQ(seen[i].dives_total, -1);
    }
    const ComputerStatus end = d.computer.get_status();
    EXPECT_EQ(end.percent, 100);
    EXPECT_EQ(end.dives_read, 3);
    EXPECT_EQ(end.dives_total, 3);
}

// One dive of 8100+19 = 8119 bytes is more than 8079. While the download runs, percent stops at
// 99, and only the end sets 100.
TEST_F(ComputerSuuntoTest, ProgressStaysBelowTheEndWhileTheMemoryOverflows) {
    // More than the memory holds (a computer repeating itself): never 100 before the end.
    Driver d;
    d.device->answer(0x08, diveAnswer(0x08, makeDive(Bytes(8100, 0x00))));
    int during = -1;
    d.device->on_write = [&](const Bytes& command) {
        // Only the 0x09 command is sampled, which comes after the overflowing dive has arrived.
        if (command[0] == 0x09) during = d.computer.get_status().percent;
    };
    d.device->answer(0x09, packet(0x09, {}));
    std::string xml;
    d.computer.get_all_dives(xml);
    EXPECT_EQ(during, 99);
    EXPECT_EQ(d.computer.get_status().percent, 100);
}

// Cancelling on 0x08 stops after 1 command, and cancelling on the first 0x09 stops after 2. The
// queued answer is not used as a dive. DownloadCancelled is thrown, the string is left as it was,
// the port is closed once, and state becomes 2 below 100%.
TEST_F(ComputerSuuntoTest, CancelStopsAtTheNextExchangeAndClosesThePort) {
    // Cancelled while the computer sends a dive: the dive still in packets is not finished,
    // no further command goes out, and the document is left alone.
    struct Case {
        const char* name;
        unsigned char cancel_on;  // the command whose sending cancels
        size_t commands;          // commands sent in all
    };
    const Case cases[] = {
        {"during the first dive", 0x08, 1},
        {"during a later dive", 0x09, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        Driver d;
        d.device->answer(0x08, diveAnswer(0x08, makeDive(Bytes(100, 0x01))));
        d.device->answer(0x09, diveAnswer(0x09, makeDive(Bytes(100, 0x02))));
        d.device->answer(0x09, packet(0x09, {}));
        d.device->on_write = [&](const Bytes& command) {
            if (command[0] == c.cancel_on) d.computer.cancel();
        };
        std::string xml = "kept";
        EXPECT_THROW(d.computer.get_all_dives(xml), DownloadCancelled);
        EXPECT_EQ(xml, "kept");
        EXPECT_EQ(d.device->written.size(), c.commands);
        EXPECT_EQ(d.device->closes, 1);
        const ComputerStatus s = d.computer.get_status();
        EXPECT_EQ(s.state, 2);
        EXPECT_LT(s.percent, 100);
        EXPECT_TRUE(logHas("Download cancelled", "INFO"));
    }
}

// Cancels the download at its second read of the line.
struct CancellingDevice : ScriptedDevice {
    // Set by the test after construction; read_serial dereferences it at the second read.
    Computer* computer = nullptr;
    int reads = 0;
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override {
        // The first read passes through; the cancel happens while the driver is still waiting.
        if (++reads == 2) computer->cancel();
        return ScriptedDevice::read_serial(buffer, length, timeout);
    }
};

// The read count stopping at 2 shows the wait ended right after the cancel instead of running to
// the no-answer error.
TEST_F(ComputerSuuntoTest, CancelDuringTheWaitForAnAnswer) {
    // A silent port: the driver waits for the first packet in slices, and a cancel made
    // meanwhile ends the wait instead of the "does not answer" failure.
    DriverOf<CancellingDevice> d;
    d.device->empty_result = -3;
    d.device->computer = &d.computer;
    std::string xml;
    EXPECT_THROW(d.computer.get_all_dives(xml), DownloadCancelled);
    EXPECT_EQ(d.device->reads, 2);
    EXPECT_EQ(d.device->closes, 1);
    EXPECT_EQ(d.computer.get_status().state, 2);
}

}  // namespace
