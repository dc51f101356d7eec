#pragma once
// What the process holds, for the memory and scale benchmarks: resident
// memory and open descriptors, read from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace benchsupport {

// Resident set size in bytes.
inline double residentBytes() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Open descriptors of the process.
inline int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

}  // namespace benchsupport
