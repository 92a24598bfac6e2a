#pragma once
#include <string>

// One decoded dive of a native driver, before it is written to the dive document.
struct DiveData {
    double o2 = 0;
    double pres_start = 0;
    double pres_end = 0;
    double altitude = 0;
    double temp_end = 0;
    double temperature = 0;
    double temp_air = 0;
    double max_depth = 0;
    int rep_dive_num = 0;
    int si_hours = 0;
    int si_minutes = 0;
    int duration = 0;  // seconds for Suunto, minutes for Mares
    std::string date;  // "%04d-%02d-%02d"
    std::string time;  // "%02d:%02d:00"
    std::string samples;
};
