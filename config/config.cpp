// Configuration document: loading, typed reads, applying, saving.
#include "config/config.h"

#include <cstdio>

// FIXME: placeholder while the configuration code is written.
std::string SectionName(std::string_view prefix, int number) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "_%03d", number);
    return std::string(prefix) + buffer;
}
