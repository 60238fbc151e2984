// Live changes of the configuration: the set, add and del updates that commands make.
#pragma once

#include "records/application.h"
#include "records/config_document.h"

#include <cstdint>
#include <string>
#include <string_view>

enum class UpdateResult {
    Done,    // applied, or ignored as the text allows; the cameras go on as they are
    Restart, // applied; the cameras must be closed, reopened and started
    Refused, // nothing changed: the document would no longer load
};

// Bounds of a camera's playback list (CaptureFilenameList), which messages fill: enough for a
// day of recordings, and names as long as a file name may be (NAME_MAX).
constexpr std::size_t MaxPlaybackListNames = 1000;
constexpr std::size_t MaxPlaybackNameBytes = 255;

// Parses one update text ("^" counts as a space) and changes app.config in memory. Counts are
// taken from the application; only a camera's CaptureFilenameList is changed in the application
// itself. Prints "UPDATE:" with the text as received.
UpdateResult ApplyUpdate(Application& app, std::string_view text);

// A decimal integer at the start of text, as C's atoi reads it (leading white space, a sign,
// digits; 0 when there are none), but held at the 64-bit limits instead of overflowing.
std::int64_t LeadingInteger(std::string_view text);

// The compact JSON text of document[section][key]. A missing section or key is created with
// the value null and reads as "null"; a section that is not an object reads as "null" too.
std::string ConfigMemberText(ConfigDocument& document, std::string_view section,
                             std::string_view key);
