#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Reads the dive document an upload carries (any of the agent's three producers) into what the
// completion page shows. It never throws: a document it cannot read comes back with readable
// false and a reason; values it cannot read are left out.
class DiveDocumentReader {
public:
    struct Point {
        double seconds = 0;
        bool hasDepth = false;
        double depth = 0;  // metres
    };

    struct Alarm {
        double seconds = 0;
        double depth = 0;  // depth of its point, or the last one before it
        std::string text;  // as uploaded, blanks trimmed
    };

    struct Dive {
        std::string date;  // as uploaded, may be empty
        std::string time;
        double durationSeconds = -1;  // -1: unknown
        bool hasTemperature = false;
        double temperature = 0;  // degrees Celsius
        bool hasMaxDepth = false;
        double maxDepth = 0;
        size_t samples = 0;       // sample points, one per `t`
        std::vector<Point> points;  // those with a readable time, in document order
        std::vector<Alarm> alarms;
    };

    struct Document {
        bool readable = false;
        std::string problem;  // why it is not readable
        std::string vendor;
        std::string model;
        std::vector<Dive> dives;
    };

    static Document read(const std::string& xml);
};
