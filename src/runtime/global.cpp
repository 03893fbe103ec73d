#include "runtime/global.h"

GLOBAL_T *global = nullptr;
int gmtoffset = 0;

int gmtoffset_compute() {
    std::time_t now = std::time(nullptr);
    struct tm gmt{};
    gmtime_r(&now, &gmt);
    gmt.tm_isdst = -1;
    // HTTP dates become seconds through mktime of their GMT fields; the cache's clock must match.
    return static_cast<int>(std::mktime(&gmt) - now);
}

std::time_t utc_time() { return std::time(nullptr) + gmtoffset; }
