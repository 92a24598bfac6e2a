/*
 * Checks that `DiveDocumentReader::read` turns the XML text of a dive upload into a `Document`:
 * readability and a problem message, device vendor and model, and one `Dive` per DIVE element
 * under REPGROUP. Each dive carries date, time, duration in seconds, optional temperature and
 * maximum depth, a sample count, drawable points and alarms. The fixtures reproduce three
 * producers that differ in element order, number formats, units and left-out values. The tests
 * cover each producer, points without a depth, several dives, sparse dives, unreadable values, and
 * documents that cannot be read at all.
 */
#include <gtest/gtest.h>

#include "DiveDocumentReader.h"

namespace {

typedef DiveDocumentReader Reader;

const std::string kSuuntoOpen =
    "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device><REPGROUP>";
const std::string kMaresOpen = "<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model></device><REPGROUP>";
// Its device element has an empty model and no vendor, so both come back as empty strings.
const std::string kLibraryOpen = "<profile udcf='1'><device><model></model></device><REPGROUP>";
// Every envelope is closed by this suffix; leaving it off makes a cut-off document.
const std::string kClose = "</REPGROUP></profile>";

// One dive as the Suunto decoder writes it: minutes, six-decimal numbers, a point at 0 first.
const std::string kSuuntoDive =
    "<DIVE><DATE>2014-10-29</DATE><TIME>17:05:00</TIME><DURATION>42</DURATION>"
    "<TEMPERATURE>18.000000</TEMPERATURE><ALTITUDE>0</ALTITUDE><SURFACEINTERVAL>3600</SURFACEINTERVAL>"
    "<GASES><MIX><MIXNAME>1</MIXNAME><O2>0.210000</O2><N2>0.790000</N2><HE>0.0</HE></MIX></GASES>"
    "<PROGRAM><PRESSTART>200.000000</PRESSTART><PRESEND>50.000000</PRESEND><TEMPEND>18.000000</TEMPEND>"
    "<REPDIVENUM>1</REPDIVENUM><TEMPAIR>22.000000</TEMPAIR></PROGRAM><SAMPLES>"
    "<t>0.000000</t><d>0.000000</d><t>20.000000</t><d>6.100000</d><t>40.000000</t><d>18.300000</d>"
    "<ALARM>ASCENT</ALARM><t>60.000000</t><d>0.000000</d><ALARM>SURFACE</ALARM></SAMPLES></DIVE>";

// The Mares decoder: whole minutes, zero values left out, its alarm text with padded flags.
const std::string kMaresDive =
    "<DIVE><DATE>2013-07-14</DATE><TIME>10:30:00</TIME><DURATION>35</DURATION><PROGRAM></PROGRAM><SAMPLES>"
    "<t>0</t><d>0.0</d><t>20</t><d>4.5</d><ALARM>3  F_8  </ALARM><t>40</t><d>9.8</d></SAMPLES></DIVE>";

// The library conversion: PROGRAM first, seconds, points without a depth, attributes on alarms.
const std::string kLibraryDive =
    "<DIVE><PROGRAM><fingerprint>0A1F</fingerprint></PROGRAM><DATE>2024-03-05</DATE><TIME>09:04:03</TIME>"
    "<gases><mix><mixname>0</mixname><o2>0.210</o2><n2>0.790</n2><he>0.000</he></mix></gases>"
    "<DURATION>20</DURATION><TEMPERATURE>24.00</TEMPERATURE><SAMPLES>"
    "<t>00</t><d>0.00</d><temperature>25.00</temperature>"
    "<t>10</t><ALARM type=\"8\" time=\"0\" flags=\"0\" value=\"0\">bookmark</ALARM><d>12.35</d>"
    "<pressure tank=\"1\">200.50</pressure><deco time=\"600\" depth=\"0.00\">ndl</deco>"
    "<t>20</t><temperature>24.50</temperature></SAMPLES></DIVE>";

}  // namespace

// Durations are read as minutes for the first two fixtures and as seconds for the library one: 42
// and 35 become 2520 and 2100 s, and 20 stays 20. `samples` counts the t elements (4, 3 and 3),
// and `maxDepth` is the largest d. Each alarm takes the time and depth of its point, so the first
// fixture gives 40 s at 18.3 m and 60 s at 0 m. The second fixture's alarm text loses its trailing
// spaces but keeps its inner ones.
TEST(DiveDocumentReader, ReadsEachProducersDive) {
    struct Case {
        const char* producer;
        std::string xml;
        std::string vendor, model, date, time;
        double durationSeconds;
        bool hasTemperature;
        double temperature;
        double maxDepth;
        size_t samples;
        std::vector<Reader::Alarm> alarms;
    };
    const Case cases[] = {
        {"suunto", kSuuntoOpen + kSuuntoDive + kClose, "Suunto", "Vyper", "2014-10-29", "17:05:00", 42 * 60, true,
         18, 18.3, 4, {{40, 18.3, "ASCENT"}, {60, 0, "SURFACE"}}},
        {"mares", kMaresOpen + kMaresDive + kClose, "Mares", "M2", "2013-07-14", "10:30:00", 35 * 60, false, 0,
         9.8, 3, {{20, 4.5, "3  F_8"}}},
        // The alarm comes before its point's depth and still sits at that depth.
        {"library", kLibraryOpen + kLibraryDive + kClose, "", "", "2024-03-05", "09:04:03", 20, true, 24, 12.35,
         3, {{10, 12.35, "bookmark"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.producer);
        Reader::Document doc = Reader::read(c.xml);
        // The problem text is printed only when the document unexpectedly fails.
        ASSERT_TRUE(doc.readable) << doc.problem;
        EXPECT_EQ(doc.vendor, c.vendor);
        EXPECT_EQ(doc.model, c.model);
        ASSERT_EQ(doc.dives.size(), 1u);
        const Reader::Dive& d = doc.dives[0];
        EXPECT_EQ(d.date, c.date);
        EXPECT_EQ(d.time, c.time);
        EXPECT_DOUBLE_EQ(d.durationSeconds, c.durationSeconds);
        EXPECT_EQ(d.hasTemperature, c.hasTemperature);
        // A dive without a temperature has no value worth comparing.
        if (c.hasTemperature) {
            EXPECT_DOUBLE_EQ(d.temperature, c.temperature);
        }
        // Every fixture records depths, so a maximum depth is always expected.
        EXPECT_TRUE(d.hasMaxDepth);
        EXPECT_DOUBLE_EQ(d.maxDepth, c.maxDepth);
        EXPECT_EQ(d.samples, c.samples);
        ASSERT_EQ(d.alarms.size(), c.alarms.size());
        for (size_t i = 0; i < c.alarms.size(); ++i) {
            EXPECT_DOUBLE_EQ(d.alarms[i].seconds, c.alarms[i].seconds);
            EXPECT_DOUBLE_EQ(d.alarms[i].depth, c.alarms[i].depth);
            EXPECT_EQ(d.alarms[i].text, c.alarms[i].text);
        }
    }
}

TEST(DiveDocumentReader, LibraryPointWithoutDepthIsCountedButNotDrawn) {
    Reader::Document doc = Reader::read(kLibraryOpen + kLibraryDive + kClose);
    ASSERT_EQ(doc.dives.size(), 1u);
    const auto& points = doc.dives[0].points;
    // Three t elements give three points. The last, at 20 s, has no d, so it is kept with its time
    // but marked as having no depth.
    ASSERT_EQ(points.size(), 3u);
    EXPECT_TRUE(points[1].hasDepth);
    EXPECT_FALSE(points[2].hasDepth);
    EXPECT_DOUBLE_EQ(points[2].seconds, 20);
}

TEST(DiveDocumentReader, SeveralDivesInTheComputersOrder) {
    // Only the count of identical dives is checked, not their order.
    Reader::Document doc = Reader::read(kSuuntoOpen + kSuuntoDive + kSuuntoDive + kSuuntoDive + kClose);
    ASSERT_TRUE(doc.readable);
    EXPECT_EQ(doc.dives.size(), 3u);
}

TEST(DiveDocumentReader, SparseDives) {
    // A library dive it could not parse holds PROGRAM alone; a Mares dive may lack duration and
    // samples; an envelope without dives is readable and empty.
    Reader::Document parserless =
        Reader::read(kLibraryOpen + "<DIVE><PROGRAM><fingerprint>0A1F</fingerprint></PROGRAM></DIVE>" + kClose);
    ASSERT_EQ(parserless.dives.size(), 1u);
    const Reader::Dive& d = parserless.dives[0];
    EXPECT_EQ(d.date, "");
    // A missing duration is marked by a negative value rather than zero.
    EXPECT_LT(d.durationSeconds, 0);
    EXPECT_FALSE(d.hasTemperature);
    EXPECT_FALSE(d.hasMaxDepth);
    EXPECT_EQ(d.samples, 0u);

    Reader::Document noDuration = Reader::read(
        kMaresOpen + "<DIVE><DATE>2013-07-14</DATE><PROGRAM></PROGRAM><SAMPLES><t>0</t><d>0.0</d><t>90</t><d>2.0</d>"
                     "</SAMPLES></DIVE>" + kClose);
    ASSERT_EQ(noDuration.dives.size(), 1u);
    // Without DURATION, the last sample time (90 s) stands in.
    EXPECT_DOUBLE_EQ(noDuration.dives[0].durationSeconds, 90);

    Reader::Document empty = Reader::read(kSuuntoOpen + kClose);
    EXPECT_TRUE(empty.readable);
    EXPECT_TRUE(empty.dives.empty());
    // Vendor and model are read even when REPGROUP is empty.
    EXPECT_EQ(empty.model, "Vyper");
}

TEST(DiveDocumentReader, UnreadableValuesAreLeftOut) {
    Reader::Document doc = Reader::read(
        kLibraryOpen +
        "<DIVE><DURATION>-5</DURATION><TEMPERATURE>warm</TEMPERATURE><SAMPLES>"
        "<t>0</t><d>1.0</d><t>soon</t><d>99</d><ALARM>lost</ALARM><t>30</t><d>nan</d><t>40</t><d>1e999</d>"
        "<t>50</t><d> 7.5 </d><t>60</t><d>3x</d></SAMPLES></DIVE>" + kClose);
    ASSERT_TRUE(doc.readable);
    const Reader::Dive& d = doc.dives[0];
    EXPECT_FALSE(d.hasTemperature);
    // The bad duration gives way to the last sample time.
    EXPECT_DOUBLE_EQ(d.durationSeconds, 60);
    EXPECT_EQ(d.samples, 6u);
    EXPECT_EQ(d.points.size(), 5u);  // the point at "soon" and what follows it are dropped
    EXPECT_TRUE(d.alarms.empty());
    EXPECT_DOUBLE_EQ(d.maxDepth, 7.5);
}

TEST(DiveDocumentReader, UnreadableDocumentsSayWhy) {
    struct Case {
        std::string xml;
        std::string problem;
    };
    const Case cases[] = {
        {"", "no dive document"},
        {" \n ", "no dive document"},
        {"dives!", "not well-formed XML"},
        {kSuuntoOpen + kSuuntoDive, "not well-formed XML"},  // cut off
        {"<profile udcf='1'><REPGROUP><DIVE></REPGROUP></profile>", "not well-formed XML"},
        {"<html><body>Bad gateway</body></html>", "does not start with a profile element"},
        {"<profile udcf='1'><device><model>x</model></device></profile>", "no REPGROUP"},
        {"<!DOCTYPE profile [<!ENTITY a \"aaaa\">]><profile udcf='1'>&a;</profile>", "no REPGROUP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        Reader::Document doc = Reader::read(c.xml);
        EXPECT_FALSE(doc.readable);
        EXPECT_NE(doc.problem.find(c.problem), std::string::npos) << doc.problem;
        // An unreadable document never carries dives.
        EXPECT_TRUE(doc.dives.empty());
    }
}
