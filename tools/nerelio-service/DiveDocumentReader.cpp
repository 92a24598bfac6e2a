/*
 * Turns an uploaded dive document into a DiveDocumentReader::Document without throwing. read
 * checks that the text is non-blank, well-formed XML with a profile root and a REPGROUP child;
 * otherwise it returns readable false with a reason. It takes vendor and model from device and
 * hands each DIVE to readDive, which reads the dive's fields and walks its SAMPLES stream into
 * points, a maximum depth and alarms. Every number goes through number, so an unreadable value is
 * left at its default instead of failing the document.
 */
#include "DiveDocumentReader.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Cuts spaces, tabs and line ends from both ends: for " 7\n", first and last are both 1, so
// substr(1, 1) gives "7". Blank or empty text gives an empty string.
std::string trimmed(const char* text) {
    const char* blanks = " \t\r\n";
    std::string s(text);
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The element's text as a finite number; false when it is empty or not a number.
bool number(const pugi::xml_node& node, double& out) {
    std::string text = trimmed(node.child_value());
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // strtod takes a leading part of the text and also accepts words such as nan or inf. So
    // trailing text ("12m"), a range error ("1e999") or a non-finite result each reject the value.
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// durationInMinutes scales DURATION, so 45 becomes 2700 seconds. A missing or negative duration
// stays -1 and may be filled from the points at the end.
DiveDocumentReader::Dive readDive(const pugi::xml_node& node, bool durationInMinutes) {
    DiveDocumentReader::Dive dive;
    dive.date = trimmed(node.child_value("DATE"));
    dive.time = trimmed(node.child_value("TIME"));
    double value = 0;
    if (number(node.child("DURATION"), value) && value >= 0)
        dive.durationSeconds = durationInMinutes ? value * 60 : value;
    if (number(node.child("TEMPERATURE"), value)) {
        dive.hasTemperature = true;
        dive.temperature = value;
    }

    // A flat stream: each `t` starts a point, the values after it belong to it.
    bool inPoint = false;      // the current point has a readable time
    bool haveDepth = false;    // some depth has been seen, for alarms of points without one
    double lastDepth = 0;
    for (pugi::xml_node e = node.child("SAMPLES").first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element) continue;
        const char* name = e.name();
        // Every t counts in samples, readable or not, but only a readable, non-negative time opens
        // a point.
        if (std::strcmp(name, "t") == 0) {
            ++dive.samples;
            inPoint = number(e, value) && value >= 0;
            if (inPoint) dive.points.push_back(DiveDocumentReader::Point{value, false, 0});
        } else if (!inPoint) {
            continue;
        } else if (std::strcmp(name, "d") == 0) {
            if (!number(e, value)) continue;
            DiveDocumentReader::Point& p = dive.points.back();
            p.hasDepth = true;
            p.depth = value;
            lastDepth = value;
            haveDepth = true;
            // hasMaxDepth makes the first depth the maximum even when it is zero or negative.
            if (!dive.hasMaxDepth || value > dive.maxDepth) dive.maxDepth = value;
            dive.hasMaxDepth = true;
        } else if (std::strcmp(name, "ALARM") == 0) {
            std::string text = trimmed(e.child_value());
            if (text.empty()) text = "alarm";
            const DiveDocumentReader::Point& p = dive.points.back();
            // A point with no depth yet gives the alarm the last depth read in this dive, or 0
            // before any; the pass below may still replace it.
            dive.alarms.push_back(
                DiveDocumentReader::Alarm{p.seconds, p.hasDepth ? p.depth : (haveDepth ? lastDepth : 0), text});
        }
    }
    // Alarms listed before their point's depth take it when it follows.
    for (auto& alarm : dive.alarms)
        for (const auto& p : dive.points)
            if (p.seconds == alarm.seconds && p.hasDepth) {
                alarm.depth = p.depth;
                break;
            }
    // Takes the largest point time rather than the last one, so points out of order still give the
    // latest time.
    if (dive.durationSeconds < 0 && !dive.points.empty()) {
        double last = 0;
        for (const auto& p : dive.points) last = std::max(last, p.seconds);
        dive.durationSeconds = last;
    }
    return dive;
}

}  // namespace

DiveDocumentReader::Document DiveDocumentReader::read(const std::string& xml) {
    Document doc;
    // Blank input is caught before parsing so the reason is plainer than the parser's.
    if (trimmed(xml.c_str()).empty()) {
        doc.problem = "The upload holds no dive document.";
        return doc;
    }
    pugi::xml_document tree;
    pugi::xml_parse_result parsed = tree.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        doc.problem = std::string("The dive document is not well-formed XML (") + parsed.description() +
                      " at byte " + std::to_string(parsed.offset) + ").";
        return doc;
    }
    pugi::xml_node profile = tree.document_element();
    // With no root element, document_element is a null node whose name is empty, so this also
    // catches a document without elements.
    if (std::strcmp(profile.name(), "profile") != 0) {
        doc.problem = "The dive document does not start with a profile element.";
        return doc;
    }
    pugi::xml_node dives = profile.child("REPGROUP");
    if (!dives) {
        doc.problem = "The dive document has no REPGROUP element holding the dives.";
        return doc;
    }
    pugi::xml_node device = profile.child("device");
    doc.vendor = trimmed(device.child_value("vendor"));
    doc.model = trimmed(device.child_value("model"));
    // The native drivers name their maker and count dive time in minutes; the library's
    // documents name no maker and count it in seconds.
    bool durationInMinutes = static_cast<bool>(device.child("vendor"));
    for (pugi::xml_node dive = dives.child("DIVE"); dive; dive = dive.next_sibling("DIVE"))
        doc.dives.push_back(readDive(dive, durationInMinutes));
    // A REPGROUP with no DIVE still counts as readable, with an empty list.
    doc.readable = true;
    return doc;
}
