// The process-wide configuration document. Its JSON value is only seen inside config/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct ConfigJson; // defined in config/config_json.h

struct ConfigDocument {
    std::shared_ptr<ConfigJson> json; // null until the first load or typed read
    // Counts the values written into json in place (a load or a command replaces json instead),
    // so that the settings are read again from it only after it changed.
    std::uint64_t revision = 0;

    // The file last parsed into json, so that an unchanged file is not read again every cycle.
    bool fileKnown = false;
    std::string filePath;
    std::uint64_t fileIdentity[5] = {0, 0, 0, 0, 0}; // device, inode, size, mtime, ctime (ns)
};
