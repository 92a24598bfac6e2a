/*
 * Exercises `CompletionPage`, which turns a `DiveDocumentReader::Document` into one self-contained
 * HTML page, and its `profileChart`, which draws one dive as SVG. `squareDive` supplies a dive
 * with known points, so chart coordinates can be checked by hand. `documentOf` wraps dives in a
 * readable document. `expectSelfContained` checks that nothing is loaded from outside and that the
 * page is complete. The cases cover a table row per dive, chart geometry, duration text, extreme
 * and unreadable values, escaping of uploaded text, and documents with nothing to show.
 */
#include <gtest/gtest.h>

#include "CompletionPage.h"

namespace {

// Short alias for the reader whose `Dive` and `Document` types the page renders.
typedef DiveDocumentReader Reader;

// Unlike the overlapping count in the notifier test, this steps past each whole match: "aa" in
// "aaaa" gives 2.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Ten minutes down to 20 m, back at 10 m at five minutes.
Reader::Dive squareDive() {
    Reader::Dive d;
    d.date = "2014-10-29";
    d.time = "17:05:00";
    d.durationSeconds = 600;
    d.hasTemperature = true;
    d.temperature = 18;
    d.hasMaxDepth = true;
    d.maxDepth = 20;
    d.samples = 4;
    // Each point is seconds, whether a depth is known, and depth. The alarm is seconds, depth and
    // text.
    d.points = {{0, true, 0}, {60, true, 20}, {300, true, 10}, {600, true, 0}};
    d.alarms = {{300, 10, "ASCENT"}};
    return d;
}

Reader::Document documentOf(std::vector<Reader::Dive> dives) {
    Reader::Document doc;
    // Marked readable so `render` builds the table rather than the problem message.
    doc.readable = true;
    doc.vendor = "Suunto";
    doc.model = "Vyper";
    doc.dives = std::move(dives);
    return doc;
}

void expectSelfContained(const std::string& page) {
    // Any of these markers would mean the page fetches a resource from elsewhere.
    for (const char* outside : {"http", "src=", "<script", "<link", "url(", "@import"})
        EXPECT_FALSE(has(page, outside)) << outside;
    // `"</body></html>"` is 14 characters, so this holds only when the page ends exactly with it.
    EXPECT_EQ(page.rfind("</body></html>"), page.size() - 14);
}

}  // namespace

TEST(CompletionPage, OneRowAndOneChartPerDive) {
    // A default `Dive` has no date, duration, depth or temperature, and 0 samples.
    Reader::Dive sparse;  // a dive the library could not parse
    std::string page = CompletionPage::render("Suunto Vyper", documentOf({squareDive(), sparse}));
    EXPECT_TRUE(has(page, "Your dives from the Suunto Vyper are ready to be imported into your log."));
    EXPECT_TRUE(has(page, "<p id=\"summary\">2 dives from the Suunto Vyper.</p>"));
    EXPECT_EQ(occurrences(page, "<tr class=\"dive-row\">"), 2u);
    EXPECT_TRUE(has(page, "<td class=\"text\">2014-10-29</td><td class=\"text\">17:05:00</td><td>10 min</td>"
                          "<td>20.0 m</td><td>18.0 &#176;C</td><td>4</td>"));
    // What is unknown shows a dash, not a zero.
    EXPECT_TRUE(has(page, "<td class=\"text\">&#8211;</td><td class=\"text\">&#8211;</td><td>&#8211;</td>"
                          "<td>&#8211;</td><td>&#8211;</td><td>0</td>"));
    EXPECT_EQ(occurrences(page, "<svg class=\"profile\""), 1u);
    // The sparse dive has no points, so it gets a notice instead of a second chart.
    EXPECT_TRUE(has(page, "<p class=\"no-profile\">"));
    EXPECT_TRUE(has(page, "<li>5:00 at 10.0 m: ASCENT</li>"));
    expectSelfContained(page);
}

TEST(CompletionPage, ChartDrawsDepthDownwardsAndMarksAlarms) {
    std::string svg = CompletionPage::profileChart(squareDive(), 1);
    // Plot area: x from 56 over 648 for ten minutes, y from 14 over 206 for 20 m.
    EXPECT_TRUE(has(svg, "points=\"56.0,14.0 120.8,220.0 380.0,117.0 704.0,14.0\""));
    // The alarm circle sits on the profile vertex at 300 s and 10 m.
    EXPECT_TRUE(has(svg, "<g class=\"alarm\"><title>ASCENT at 5:00</title><circle cx=\"380.0\" cy=\"117.0\""));
    EXPECT_TRUE(has(svg, ">20 m</text>"));
    EXPECT_TRUE(has(svg, ">10</text>"));  // the last minute tick
}

TEST(CompletionPage, DurationsAndAwkwardRanges) {
    Reader::Dive d = squareDive();
    // 2480 s is 41 min and 20 s, shown as "41 min 20 s".
    d.durationSeconds = 2480;
    d.maxDepth = 0.4;  // shallower than a metre still gets a scale
    // The expected points imply a 1 m depth scale and a 60 s time scale. Depth 0.4 gives 14 +
    // 206·0.4/1 = 96.4, 5 s gives 56 + 648·5/60 = 110, and -0.2 m is clamped to y 14.
    d.points = {{0, true, 0}, {5, true, 0.4}, {10, true, -0.2}};
    d.alarms.clear();
    std::string page = CompletionPage::render("m", documentOf({d}));
    EXPECT_TRUE(has(page, "<td>41 min 20 s</td>"));
    std::string svg = CompletionPage::profileChart(d, 1);
    EXPECT_FALSE(has(svg, "nan"));
    EXPECT_FALSE(has(svg, "inf"));
    // A reading above the surface is drawn on it.
    EXPECT_TRUE(has(svg, "points=\"56.0,14.0 110.0,96.4 164.0,14.0\""));
}

TEST(CompletionPage, AbsurdValuesStillGiveAPage) {
    struct Case {
        const char* name;
        double seconds, depth;
    };
    // The values sit near the largest double, where scaling or tick arithmetic could overflow to
    // infinity or yield NaN.
    const Case cases[] = {
        {"deepest double", 600, 1.7e308},
        {"longest double", 1.7e308, 20},
        {"huge but drawable", 1e300, 1e300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader::Dive d = squareDive();
        d.points.push_back({c.seconds, true, c.depth});
        d.maxDepth = c.depth;
        d.durationSeconds = c.seconds;
        std::string page = CompletionPage::render("m", documentOf({d}));
        EXPECT_FALSE(has(page, "nan"));
        EXPECT_FALSE(has(page, "inf"));
        EXPECT_EQ(page.rfind("</body></html>"), page.size() - 14);
        // Tick labels stay bounded even when the range is enormous.
        EXPECT_LE(occurrences(page, "<text"), 40u);
    }
}

TEST(CompletionPage, UploadedTextIsEscaped) {
    Reader::Dive d = squareDive();
    d.date = "<b>2014</b>";
    d.alarms[0].text = "<svg onload=alert(1)>";
    Reader::Document doc = documentOf({d});
    doc.vendor = "\"Evil\" & 'Co'";
    doc.model = "</title><script>alert(1)</script>";
    // Every string that came from an upload carries markup, including the computer name passed to
    // `render`.
    std::string page = CompletionPage::render("<script>alert(2)</script>", doc);
    EXPECT_FALSE(has(page, "<b>"));
    EXPECT_FALSE(has(page, "<svg onload"));
    EXPECT_TRUE(has(page, "&lt;script&gt;alert(2)&lt;/script&gt;"));
    // Quotes, ampersands and apostrophes are each turned into entities.
    EXPECT_TRUE(has(page, "&quot;Evil&quot; &amp; &#39;Co&#39;"));
    EXPECT_TRUE(has(page, "&lt;svg onload=alert(1)&gt; at 5:00"));
    expectSelfContained(page);
}

TEST(CompletionPage, UnreadableOrEmptyDocumentsGetAMessage) {
    // The cut-off XML makes the reader mark the document unreadable, and its problem text is shown
    // on the page.
    Reader::Document broken = Reader::read("<profile udcf='1'><REPGROUP><DIVE>");
    std::string page = CompletionPage::render("Mares M2", broken);
    EXPECT_TRUE(has(page, "Your dives from the Mares M2 are ready"));
    EXPECT_TRUE(has(page, "<p class=\"problem\" id=\"unreadable\">The dives of this upload cannot be shown: "
                          "The dive document is not well-formed XML"));
    EXPECT_TRUE(has(page, "The upload itself has been kept as it arrived."));
    EXPECT_FALSE(has(page, "<table"));
    expectSelfContained(page);

    // A readable document with no dives gets its own sentence and no table.
    std::string empty = CompletionPage::render("Suunto Vyper", documentOf({}));
    EXPECT_TRUE(has(empty, "<p id=\"no-dives\">The upload holds no dives from the Suunto Vyper.</p>"));
    expectSelfContained(empty);
}
