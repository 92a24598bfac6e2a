/*
 * Checks the XML ComputerLibdc writes for each downloaded dive: a profile envelope around
 * REPGROUP, then per dive a PROGRAM with the hex fingerprint, date and time, optional gases,
 * salinity and atmospheric pressure, DURATION, TEMPERATURE and SAMPLES. Dives are scripted with
 * setDives from plainDive and the sample builders; download() runs one get_all_dives and returns
 * either the document or "ERROR:" with the message, keeping the partial document. Status -1 from a
 * parser field makes it write zeros or nothing, while other failing steps destroy the parser once
 * and raise.
 */
#include <gtest/gtest.h>

#include <functional>

#include "LibdcTestSupport.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "TestPaths.h"

namespace {

// Written in the PROGRAM element as uppercase hex, "0A1F".
const unsigned char kFingerprint[] = {0x0A, 0x1F};
// kOpen and kClose wrap all dives of one download.
const char* const kOpen = "<profile udcf='1'><device><model></model></device><REPGROUP>";
const char* const kClose = "</REPGROUP></profile>";
const char* const kProgram = "<DIVE><PROGRAM><fingerprint>0A1F</fingerprint></PROGRAM>";
// The date and time the scripted dives report unless changed; each field is zero-padded.
const char* const kDate = "<DATE>2024-03-05</DATE><TIME>09:04:03</TIME>";

class DiveConversionTest : public LibdcTest {
protected:
    // Downloads the scripted dives; returns the document, or the error text after "ERROR:".
    std::string download() {
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
        std::string xml;
        try {
            computer.get_all_dives(xml);
        } catch (const NRException& e) {
            // Keeps what was written to xml before the throw, so tests can check how far a dive
            // got.
            lastDocument = xml;
            return std::string("ERROR:") + e.what();
        }
        lastStatus = computer.get_status();
        return xml;
    }

    std::string downloadOne(const standin_dive& dive) {
        setDives({dive});
        return download();
    }

    std::string lastDocument;
    ComputerStatus lastStatus;
};

}  // namespace

TEST_P(DiveConversionTest, EverySampleKindAndSummaryField) {
    static const unsigned char vendorBytes[] = {0xAB, 0xCD};
    // Fields are helium, oxygen, nitrogen: {0.35, 0.18, 0.47} becomes he 0.350, o2 0.180, n2
    // 0.470.
    static const standin_gasmix mixes[] = {{0.0, 0.21, 0.79}, {0.35, 0.18, 0.47}};
    static const standin_sample samples[] = {
        timeMs(0),
        realSample(1, 0.0),
        realSample(3, 25.0),
        timeMs(10000),
        realSample(1, 12.345),
        realSample(2, 200.5, 1),
        realSample(3, 24.0),
        numberSample(4, 8, 0, 0, 0),
        numberSample(4, 3, 12, 1, 2),
        numberSample(5, 40),
        numberSample(6, 80),
        numberSample(7, 270),
        vendorSample(3, vendorBytes, 2),
        realSample(9, 1.3),
        realSample(10, 1.05, 2),
        realSample(11, 0.12),
        realSample(12, 0.0, 0, 600),
        realSample(12, 6.0, 1, 120),
        timeMs(20000),
        realSample(3, 24.5),
        numberSample(13, 1),
    };
    standin_dive dive = plainDive(kFingerprint, 2);
    dive.gasmix_count = 2;
    dive.gasmixes = mixes;
    dive.salinity_status = 0;
    dive.salinity_type = 1;
    dive.density = 1025.0;
    dive.atmospheric_status = 0;
    dive.atmospheric = 1.01325;
    dive.samples = samples;
    dive.nsamples = sizeof samples / sizeof samples[0];

    // DURATION is the last time in seconds (20000 ms gives 20); TEMPERATURE 24.00 equals the
    // lowest of the three temperature samples; depth 12.345 rounds to 12.35; deco kind 0 reads ndl
    // and 1 reads deco.
    EXPECT_EQ(downloadOne(dive),
              std::string(kOpen) + kProgram + kDate +
                  "<gases><mix><mixname>0</mixname><o2>0.210</o2><n2>0.790</n2><he>0.000</he></mix>"
                  "<mix><mixname>1</mixname><o2>0.180</o2><n2>0.470</n2><he>0.350</he></mix></gases>"
                  "<salinity type=\"1\">1025.0</salinity><atmospheric>1.01325</atmospheric>"
                  "<DURATION>20</DURATION><TEMPERATURE>24.00</TEMPERATURE><SAMPLES>"
                  "<t>00</t><d>0.00</d><temperature>25.00</temperature>"
                  "<t>10</t><d>12.35</d><pressure tank=\"1\">200.50</pressure>"
                  "<temperature>24.00</temperature>"
                  "<ALARM type=\"8\" time=\"0\" flags=\"0\" value=\"0\">bookmark</ALARM>"
                  "<ALARM type=\"3\" time=\"12\" flags=\"1\" value=\"2\">ASCENT</ALARM>"
                  "<rbt>40</rbt><heartbeat>80</heartbeat><bearing>270</bearing>"
                  "<setpoint>1.30</setpoint><ppo2>1.05</ppo2><cns>0.12</cns>"
                  "<deco time=\"600\" depth=\"0.00\">ndl</deco>"
                  "<deco time=\"120\" depth=\"6.00\">deco</deco>"
                  "<t>20</t><temperature>24.50</temperature>"
                  "</SAMPLES></DIVE>" +
                  kClose);
    // The bytes handed to the parser matched those of the delivered dive.
    EXPECT_EQ(record().data_mismatches, 0u);
    EXPECT_EQ(lastStatus.dives_read, 1);
    // The vendor sample and the unknown kind write only log lines.
    EXPECT_TRUE(logHas("INFO", "vendor type=\"3\" size=\"2\"ABCD"));
    EXPECT_TRUE(logHas("DEBUG", "Parsing element of type DC_SAMPLE_GASMIX"));
    EXPECT_TRUE(logHas("WARNING", "Received an element of unknown type '13'"));
    EXPECT_TRUE(logHas("DEBUG", "Parsing element of type DC_SAMPLE_DEPTH"));
    EXPECT_TRUE(logHas("DEBUG", "Gas mixes found: 2"));
    EXPECT_TRUE(logInOrder({"Dive: number=1, size=4", "fingerprint byte 0 :0A", "fingerprint byte 1 :1F",
                            "Parsing the data", "starting doparse", "Creating the correct parser",
                            "Parsing the datetime.", "Parsing the gas mixes.", "Parsing the salinity.",
                            "Parsing the atmospheric pressure.", "Parsing the sample data.",
                            "Destroying the parser.", "Done with parsing the data"}));
}

// With no samples, DURATION is "00", SAMPLES is empty and no TEMPERATURE or gases element is
// written.
TEST_P(DiveConversionTest, DiveWithoutSamples) {
    EXPECT_EQ(downloadOne(plainDive(kFingerprint, 2)),
              std::string(kOpen) + kProgram + kDate +
                  "<DURATION>00</DURATION><SAMPLES></SAMPLES></DIVE>" + kClose);
}

// Status -1 counts as unsupported: a failed date becomes zeros, a failed gas count drops the gases
// element, a failed mix writes that mix as zeros; none of these raise.
TEST_P(DiveConversionTest, UnsupportedFieldsKeepZerosOrWriteNothing) {
    static const standin_gasmix mixes[] = {{0.0, 0.21, 0.79}};
    struct Case {
        const char* name;
        std::function<void(standin_dive&)> setup;
        const char* summary;  // between PROGRAM and DURATION
    };
    const Case cases[] = {
        {"date", [](standin_dive& d) { d.datetime_status = -1; },
         "<DATE>0000-00-00</DATE><TIME>00:00:00</TIME>"},
        {"gas count",
         [](standin_dive& d) {
             d.gasmix_count = 1;
             d.gasmixes = mixes;
             d.gasmix_count_status = -1;
         },
         kDate},
        {"gas mix",
         [](standin_dive& d) {
             d.gasmix_count = 1;
             d.gasmixes = mixes;
             d.gasmix_status = -1;
         },
         "<DATE>2024-03-05</DATE><TIME>09:04:03</TIME><gases><mix><mixname>0</mixname>"
         "<o2>0.000</o2><n2>0.000</n2><he>0.000</he></mix></gases>"},
    };
    for (const Case& c : cases) {
        standin_dive dive = plainDive(kFingerprint, 2);
        c.setup(dive);
        EXPECT_EQ(downloadOne(dive), std::string(kOpen) + kProgram + c.summary +
                                         "<DURATION>00</DURATION><SAMPLES></SAMPLES></DIVE>" + kClose)
            << c.name;
    }
}

// Times are cut to whole seconds, so 3601999 ms gives 3601; DURATION is the largest time, not the
// last (1000 ms comes last); alarm type 26 and deco kind 4 are named unknown.
TEST_P(DiveConversionTest, TimesAreWholeSecondsAndNamesEndWithUnknown) {
    static const standin_sample samples[] = {
        timeMs(5000), timeMs(75000), timeMs(3600000), timeMs(3601999),
        numberSample(4, 26), realSample(12, 3.0, 4, 60), timeMs(1000),
    };
    standin_dive dive = plainDive(kFingerprint, 2);
    dive.samples = samples;
    dive.nsamples = sizeof samples / sizeof samples[0];
    EXPECT_EQ(downloadOne(dive),
              std::string(kOpen) + kProgram + kDate +
                  "<DURATION>3601</DURATION><SAMPLES><t>05</t><t>75</t><t>3600</t><t>3601</t>"
                  "<ALARM type=\"26\" time=\"0\" flags=\"0\" value=\"0\">unknown</ALARM>"
                  "<deco time=\"60\" depth=\"3.00\">unknown</deco><t>01</t></SAMPLES></DIVE>" +
                  kClose);
}

TEST_P(DiveConversionTest, ParserCreationFailureKeepsTheFingerprintOnly) {
    std::vector<standin_dive> five(5, plainDive(kFingerprint, 2));
    // Only the third dive fails to get a parser.
    five[2].parser_new_status = -9;
    setDives(five);
    std::string dive = std::string(kProgram) + kDate + "<DURATION>00</DURATION><SAMPLES></SAMPLES></DIVE>";
    // The third dive writes only its PROGRAM before closing; the download goes on, reading all 5
    // dives while making 4 parsers.
    EXPECT_EQ(download(), std::string(kOpen) + dive + dive + kProgram + "</DIVE>" + dive + dive + kClose);
    EXPECT_TRUE(logHas("WARNING", "Error creating the parser : -9"));
    EXPECT_EQ(lastStatus.dives_read, 5);
    EXPECT_EQ(record().parsers_made, 4u);
    EXPECT_EQ(record().parsers_destroyed, 4u);
}

// Each case fails one parser step; the document keeps what the dive wrote before that step, the
// parser is destroyed exactly once, and the error is raised.
TEST_P(DiveConversionTest, FailingStepDestroysTheParserOnceAndRaises) {
    static const standin_gasmix mixes[] = {{0.0, 0.21, 0.79}};
    struct Case {
        std::function<void(standin_dive&)> setup;
        const char* debugLine;
        const char* error;
        const char* written;  // what the dive had written before the error
        bool olderInterfaceOnly;
    };
    const Case cases[] = {
        {[](standin_dive& d) { d.set_data_status = -2; }, "Error registering the data",
         "Error registering the data - Error code : -2", "", true},
        {[](standin_dive& d) { d.datetime_status = -6; }, "Error parsing the datetime.",
         "Error parsing the datetime - Error code : -6", "", false},
        {[](standin_dive& d) { d.gasmix_count_status = -9; }, "Error parsing the gas mix count.",
         "Error parsing the gas mix count - Error code : -9", kDate, false},
        {[](standin_dive& d) {
             d.gasmix_count = 1;
             d.gasmixes = mixes;
             d.gasmix_status = -9;
         },
         "Error parsing the gas mix.", "Error parsing the gas mix - Error code : -9",
         "<DATE>2024-03-05</DATE><TIME>09:04:03</TIME><gases>", false},
        {[](standin_dive& d) { d.salinity_status = -8; }, "Error parsing the salinity.",
         "Error parsing the salinity - Error code : -8", kDate, false},
        {[](standin_dive& d) { d.atmospheric_status = -7; }, "Error parsing the atmospheric pressure.",
         "Error parsing the atmospheric pressure - Error code : -7", kDate, false},
        {[](standin_dive& d) { d.samples_status = -6; }, "Error parsing the sample data.",
         "Error parsing the sample data - Error code : -6", kDate, false},
    };
    // The older interface is picked when the parameter names TestPaths::standinV8.
    const bool older = std::string(GetParam()) == TestPaths::standinV8;
    for (const Case& c : cases) {
        if (c.olderInterfaceOnly && !older) continue;  // 0.9 takes the bytes with the parser
        lib->reset();
        SetUp();
        standin_dive dive = plainDive(kFingerprint, 2);
        c.setup(dive);
        EXPECT_EQ(downloadOne(dive), std::string("ERROR:") + c.error);
        EXPECT_EQ(lastDocument, std::string(kOpen) + kProgram + c.written) << c.error;
        EXPECT_EQ(record().parsers_destroyed, 1u) << c.error;
        EXPECT_TRUE(logInOrder({c.debugLine, "Destroying the parser.", c.error,
                                std::string("Caught Exception : ") + c.error}))
            << c.error;
        int destroyed = 0;
        // Counts exact messages so a second destroy on the way out would fail the check.
        for (const std::string& m : allMessages()) destroyed += m == "Destroying the parser.";
        EXPECT_EQ(destroyed, 1) << c.error;
    }
}

TEST_P(DiveConversionTest, DestroyFailureIsOnlyLogged) {
    standin_dive dive = plainDive(kFingerprint, 2);
    dive.destroy_status = -6;
    EXPECT_EQ(downloadOne(dive), std::string(kOpen) + kProgram + kDate +
                                     "<DURATION>00</DURATION><SAMPLES></SAMPLES></DIVE>" + kClose);
    // A destroy failure with -6 is logged at INFO and the complete document is still returned.
    EXPECT_TRUE(logHas("INFO", "WARNING - Error destroying the parser - Error -6"));
}

TEST_P(DiveConversionTest, SampleErrorIgnoresTheRestOfTheDive) {
    static const standin_sample samples[] = {timeMs(0), vendorSample(1, nullptr, 2), timeMs(5000),
                                             realSample(1, 3.0)};
    standin_dive dive = plainDive(kFingerprint, 2);
    dive.samples = samples;
    dive.nsamples = 4;
    // The vendor sample at index 1 fails, so the samples after it are never parsed.
    const char* error = "Error in sample_cb : vendor sample of 2 bytes without its data";
    EXPECT_EQ(downloadOne(dive), std::string("ERROR:") + error);
    EXPECT_TRUE(logInOrder({"Parsing the sample data.", error, std::string("Caught Exception : ") + error,
                            "Destroying the parser.", std::string("Caught Exception : ") + error}));
    int parsed = 0;
    for (const std::string& m : allMessages()) parsed += m.rfind("Parsing element of type", 0) == 0;
    // Two elements reached parsing: the first time sample and the failing vendor sample.
    EXPECT_EQ(parsed, 2);
    EXPECT_EQ(record().parsers_destroyed, 1u);
}

// Runs each conversion test once per library interface.
NR_BOTH_INTERFACES(DiveConversionTest);
