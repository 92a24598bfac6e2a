#pragma once
#include <cstdint>

// Progress of one download, copied by value to whoever polls it.
struct ComputerStatus {
    int32_t dives_read = 0;   // -1 while unknown
    int32_t dives_total = 0;  // -1 while unknown
    int32_t state = 0;        // 0 not started, 1 running, 2 ended
    int32_t percent = 0;      // 0 to 100

    ComputerStatus() = default;
    ComputerStatus(int32_t read, int32_t total, int32_t st, int32_t pct)
        : dives_read(read), dives_total(total), state(st), percent(pct) {}
};
