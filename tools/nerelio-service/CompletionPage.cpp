/*
 * Builds the HTML page that answers a dive upload: the device, a table of the dives read from the
 * document, and a section for each dive with an SVG depth profile and its alarms. render drives
 * the page and returns early when the document is unreadable or holds no dives. profileChart sizes
 * the axes with niceStep into a ChartScale, then draws the grid with chartGrid and the depth line
 * with chartProfile. Every text taken from the upload passes through escape before it enters the
 * markup.
 */
#include "CompletionPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

typedef DiveDocumentReader::Dive Dive;

// The directive must take exactly one double. The result is cut to 63 characters.
std::string format(const char* directive, double value) {
    char text[64];
    std::snprintf(text, sizeof text, directive, value);
    return text;
}

// Beyond this a time is no dive's; it is shown in plain minutes rather than rounded to an integer.
const double kLongestTime = 1e9;

// Rounds to whole seconds and drops a zero remainder, e.g. 2830.4 s gives "47 min 10 s" and 3600 s
// gives "60 min". NaN and infinities also fail the test, since every comparison with NaN is false,
// so lround never sees them.
std::string duration(double seconds) {
    if (!(seconds < kLongestTime)) return format("%.0f min", seconds / 60);
    long total = std::lround(seconds);
    std::string text = std::to_string(total / 60) + " min";
    if (total % 60) text += " " + std::to_string(total % 60) + " s";
    return text;
}

// Minutes and zero-padded seconds, e.g. 75.6 s rounds to 76 and gives "1:16".
std::string clock(double seconds) {
    if (!(seconds < kLongestTime)) return format("%.0f min", seconds / 60);
    long total = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// A step of 1, 2 or 5 times a power of ten giving about `ticks` intervals over `range`.
double niceStep(double range, int ticks) {
    // For example, range 47 over 8 ticks gives a raw step of 5.875 and a power of 1. Since 5 is
    // less than 5.875, the step becomes 10. Range 18.4 over 5 ticks gives a raw step of 3.68 and a
    // step of 5.
    double raw = range / ticks;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power) return m * power;
    return 10 * power;
}

// The class names here are the ones the markup below uses: problem, profile, grid, axis, water,
// line, alarm and alarms.
const char* const kStyle =
    "body{font-family:sans-serif;margin:2em;color:#123;background:#f7fbfd}"
    "h1{color:#05668d}h2{font-size:1.1em;margin:1.5em 0 .3em}"
    "table{border-collapse:collapse;background:#fff}"
    "th,td{border:1px solid #c9dde6;padding:.3em .8em;text-align:right}"
    "th{background:#e3f1f6}td.text{text-align:left}"
    ".problem{background:#fff3f0;border:1px solid #e0a090;padding:.8em;max-width:50em}"
    "svg.profile{background:#fff;border:1px solid #c9dde6}"
    "svg .grid{stroke:#e3edf1}svg .axis{stroke:#567}svg text{font-size:11px;fill:#345}"
    "svg .water{fill:#cfe8f3}svg .line{fill:none;stroke:#05668d;stroke-width:2}"
    "svg .alarm circle{fill:#d1495b;stroke:#fff;stroke-width:1.5}"
    "ul.alarms{margin:.3em 0;color:#a23}";

}  // namespace

// Replaces the five characters that could end element text or a single- or double-quoted
// attribute. Every other byte, multi-byte UTF-8 included, is copied as it is.
std::string CompletionPage::escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The chart's frame and the scales of its axes, in minutes and metres.
struct ChartScale {
    // In SVG pixels, the plot is 720-56-16 = 648 wide and 260-14-40 = 206 high. width and height
    // must match the 720 and 260 written on the svg element in profileChart.
    static constexpr double width = 720, height = 260, left = 56, right = 16, top = 14, bottom = 40;
    static constexpr double plotW = width - left - right, plotH = height - top - bottom;
    // profileChart sets all four before any drawing. The ends are whole multiples of their steps.
    double timeStep, timeEnd, depthStep, depthEnd;

    // For example, with timeEnd 50, minute 25 maps to 56 + 25/50 × 648 = 380.
    double xMinutes(double minutes) const { return left + minutes / timeEnd * plotW; }
    double x(double seconds) const { return xMinutes(seconds / 60); }
    // Depth grows downwards; readings above the surface sit on it.
    double y(double depth) const { return top + std::max(depth, 0.0) / depthEnd * plotH; }
};

// The depth and time grid lines with their labels.
std::string chartGrid(const ChartScale& s) {
    const double left = s.left, top = s.top, plotW = s.plotW, plotH = s.plotH;
    // The ends are multiples of the steps only up to floating-point error, so the quotient is
    // rounded rather than truncated.
    const int timeTicks = static_cast<int>(std::lround(s.timeEnd / s.timeStep));
    const int depthTicks = static_cast<int>(std::lround(s.depthEnd / s.depthStep));
    std::string svg;
    // Inclusive, so both edges get a line, e.g. depthEnd 20 with step 5 draws 0, 5, 10, 15 and 20
    // m.
    for (int i = 0; i <= depthTicks; ++i) {
        double d = i * s.depthStep;
        std::string py = format("%.1f", s.y(d));
        svg += "<line class=\"grid\" x1=\"" + format("%.1f", left) + "\" x2=\"" + format("%.1f", left + plotW) +
               "\" y1=\"" + py + "\" y2=\"" + py + "\"/>";
        // Each label sits 6 px left of the plot, right-aligned, and 4 px lower to centre it on its
        // line. %g prints 5 rather than 5.000000.
        svg += "<text x=\"" + format("%.1f", left - 6) + "\" y=\"" + format("%.1f", s.y(d) + 4) +
               "\" text-anchor=\"end\">" + format("%g", d) + " m</text>";
    }
    for (int i = 0; i <= timeTicks; ++i) {
        double m = i * s.timeStep;
        std::string px = format("%.1f", s.xMinutes(m));
        svg += "<line class=\"grid\" x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + format("%.1f", top) +
               "\" y2=\"" + format("%.1f", top + plotH) + "\"/>";
        svg += "<text x=\"" + px + "\" y=\"" + format("%.1f", top + plotH + 16) + "\" text-anchor=\"middle\">" +
               format("%g", m) + "</text>";
    }
    svg += "<text x=\"" + format("%.1f", left + plotW / 2) + "\" y=\"" + format("%.1f", s.height - 4) +
           "\" text-anchor=\"middle\">time (min)</text>";
    return svg;
}

// The depth line, the water under it and the two axes.
std::string chartProfile(const Dive& dive, const ChartScale& s) {
    const double left = s.left, top = s.top, plotW = s.plotW, plotH = s.plotH;
    std::string line, firstX, lastX;
    // Samples without depth are skipped. firstX and lastX are the first and last depth samples in
    // sample order.
    for (const auto& p : dive.points) {
        if (!p.hasDepth) continue;
        if (firstX.empty()) firstX = format("%.1f", s.x(p.seconds));
        lastX = format("%.1f", s.x(p.seconds));
        line += (line.empty() ? "" : " ") + format("%.1f", s.x(p.seconds)) + "," + format("%.1f", s.y(p.depth));
    }
    std::string surface = format("%.1f", s.y(0));
    // The water drops from the surface at the first sample, follows the line and returns to the
    // surface at the last, filling the area between the line and the surface.
    std::string svg = "<polygon class=\"water\" points=\"" + firstX + "," + surface + " " + line + " " + lastX +
                      "," + surface + "\"/>";
    svg += "<polyline class=\"line\" points=\"" + line + "\"/>";
    // Depth 0 is the top of the plot, so the time axis runs along the top and the depth axis down
    // the left edge.
    svg += "<line class=\"axis\" x1=\"" + format("%.1f", left) + "\" x2=\"" + format("%.1f", left + plotW) +
           "\" y1=\"" + surface + "\" y2=\"" + surface + "\"/>";
    svg += "<line class=\"axis\" x1=\"" + format("%.1f", left) + "\" x2=\"" + format("%.1f", left) + "\" y1=\"" +
           surface + "\" y2=\"" + format("%.1f", top + plotH) + "\"/>";
    return svg;
}

}  // namespace

std::string CompletionPage::profileChart(const Dive& dive, size_t number) {
    double maxTime = 0;
    bool anyDepth = false;
    for (const auto& p : dive.points) {
        if (!p.hasDepth) continue;
        anyDepth = true;
        maxTime = std::max(maxTime, p.seconds);
    }
    // Without any depth sample, a note replaces the chart, so chartProfile always has a line to
    // draw.
    if (!anyDepth) return "<p class=\"no-profile\">This dive has no depth samples to draw.</p>";
    // Alarms stretch the time axis so that their markers fall inside the plot.
    for (const auto& a : dive.alarms) maxTime = std::max(maxTime, a.seconds);

    ChartScale scale;
    // At least one minute keeps the step above zero. For example, 45 s becomes 1 minute, the step
    // is 0.2 and timeEnd is 1.0.
    double minutes = std::max(maxTime / 60, 1.0);
    scale.timeStep = niceStep(minutes, 8);
    scale.timeEnd = std::ceil(minutes / scale.timeStep) * scale.timeStep;
    // For example, maxDepth 18.4 gives a step of 5 and an end of 20 m.
    scale.depthStep = niceStep(std::max(dive.maxDepth, 1.0), 5);
    scale.depthEnd = std::ceil(std::max(dive.maxDepth, 1.0) / scale.depthStep) * scale.depthStep;
    // Absurd values (a corrupt or hostile upload) would give no scale to draw on.
    if (!std::isfinite(scale.timeEnd) || !std::isfinite(scale.depthEnd))
        return "<p class=\"no-profile\">This dive's samples are out of range to draw.</p>";

    std::string label = "Depth profile of dive " + std::to_string(number);
    std::string svg = "<svg class=\"profile\" id=\"profile-" + std::to_string(number) +
                      "\" role=\"img\" aria-label=\"" + label + "\" width=\"720\" height=\"260\" viewBox=\"0 0 720 260\">"
                      "<title>" + label + "</title>";
    svg += chartGrid(scale);
    svg += chartProfile(dive, scale);
    for (const auto& a : dive.alarms) {
        // The alarm text and time go into a title that shows on hover.
        svg += "<g class=\"alarm\"><title>" + escape(a.text) + " at " + clock(a.seconds) + "</title><circle cx=\"" +
               format("%.1f", scale.x(a.seconds)) + "\" cy=\"" + format("%.1f", scale.y(a.depth)) + "\" r=\"5\"/></g>";
    }
    svg += "</svg>";
    return svg;
}

// The heading and the escaped computer model are always written. The rest depends on the document.
std::string CompletionPage::render(const std::string& computerModel, const DiveDocumentReader::Document& doc) {
    std::string html =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Upload received</title><style>";
    html += kStyle;
    html += "</style></head><body><h1>Upload received</h1><p>Your dives from the " + escape(computerModel) +
            " are ready to be imported into your log.</p>";
    if (!doc.readable) {
        html += "<p class=\"problem\" id=\"unreadable\">The dives of this upload cannot be shown: " +
                escape(doc.problem) + " The upload itself has been kept as it arrived.</p></body></html>";
        return html;
    }
    // Vendor and model joined by a space, or whichever is set, or empty, in which case the device
    // phrase is left out below.
    std::string device = doc.vendor.empty() ? doc.model : doc.model.empty() ? doc.vendor : doc.vendor + " " + doc.model;
    if (doc.dives.empty()) {
        html += "<p id=\"no-dives\">The upload holds no dives";
        if (!device.empty()) html += " from the " + escape(device);
        return html + ".</p></body></html>";
    }
    html += "<p id=\"summary\">" + std::to_string(doc.dives.size()) + (doc.dives.size() == 1 ? " dive" : " dives");
    if (!device.empty()) html += " from the " + escape(device);
    html += ".</p><table id=\"dives\"><thead><tr><th>Dive</th><th>Date</th><th>Time</th><th>Duration</th>"
            "<th>Max. depth</th><th>Water temperature</th><th>Samples</th></tr></thead><tbody>";
    // An en dash marks each missing value in the table.
    const std::string none = "&#8211;";
    for (size_t i = 0; i < doc.dives.size(); ++i) {
        const Dive& d = doc.dives[i];
        // Rows are numbered from 1 and link to the dive-N sections written by the second loop.
        html += "<tr class=\"dive-row\"><td><a href=\"#dive-" + std::to_string(i + 1) + "\">" + std::to_string(i + 1) +
                "</a></td><td class=\"text\">" + (d.date.empty() ? none : escape(d.date)) + "</td><td class=\"text\">" +
                (d.time.empty() ? none : escape(d.time)) + "</td><td>" +
                (d.durationSeconds < 0 ? none : duration(d.durationSeconds)) + "</td><td>" +
                (d.hasMaxDepth ? format("%.1f", d.maxDepth) + " m" : none) + "</td><td>" +
                (d.hasTemperature ? format("%.1f", d.temperature) + " &#176;C" : none) + "</td><td>" +
                std::to_string(d.samples) + "</td></tr>";
    }
    html += "</tbody></table>";
    for (size_t i = 0; i < doc.dives.size(); ++i) {
        const Dive& d = doc.dives[i];
        std::string n = std::to_string(i + 1);
        html += "<section class=\"dive\" id=\"dive-" + n + "\"><h2>Dive " + n;
        // Date and time are joined by a space even when only one of them is set.
        if (!d.date.empty() || !d.time.empty()) html += ", " + escape(d.date) + " " + escape(d.time);
        // The same 1-based number names the chart.
        html += "</h2>" + profileChart(d, i + 1);
        if (!d.alarms.empty()) {
            html += "<ul class=\"alarms\">";
            for (const auto& a : d.alarms)
                html += "<li>" + clock(a.seconds) + " at " + format("%.1f", a.depth) + " m: " + escape(a.text) + "</li>";
            html += "</ul>";
        }
        html += "</section>";
    }
    return html + "</body></html>";
}
