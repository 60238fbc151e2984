// The status query on "/json": time stamp, capture files, people, zones, triggers, drill
// activity, and commands embedded as "[config...]".
#pragma once

#include "records/application.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name of a drill activity number (1 to 16); "unknown" for any other.
const char* ActivityName(int number);

// The *.bin files of the capture folder, sorted by name. capturePath is used as a prefix: the
// part up to its last separator is the folder, the rest must begin every name ("" lists ".").
std::vector<std::string> ListCaptureFiles(std::string_view capturePath);

// The text to send for one query: the status answer (the head alone for an empty query), or the
// configuration document when one of its "[config" commands is a get; nothing when a command
// gives no reply. Runs the query's commands and its "[resetHumanCount]".
std::optional<std::string> BuildStatusText(Application& app, std::string_view query);

// ReplyHandler for "/json": BuildStatusText's text, for the client that asked.
std::optional<std::string> AnswerStatusQuery(std::string_view path, std::string_view text,
                                             Application& app);
// ShareCheck for "/json": an answer is public status unless its query ran commands, whose
// replies (and a get's whole document) belong to the client that sent them.
bool StatusAnswerIsPublic(std::string_view query);
