// The status query on "/json": time stamp, capture files, people, zones, triggers, drill
// activity, and commands embedded as "[config...]".
#pragma once

#include "records/application.h"
#include "web/deferred_replies.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name of a drill activity number (1 to 16); "unknown" for any other.
const char* ActivityName(int number);

// The capture files of the capture folder (*.bin, and *.oni recordings made with OpenNI2),
// sorted by name. capturePath is used as a prefix: the part up to its last separator is the
// folder, the rest must begin every name ("" lists ".").
std::vector<std::string> ListCaptureFiles(std::string_view capturePath);

// The text to send for one query: the status answer (the head alone for an empty query), or the
// configuration document when one of its "[config" commands is a get; nothing when a command
// gives no reply. Runs the query's commands and its "[resetHumanCount]"; its "[config" commands
// need authorized (the access token presented) when a token is set.
std::optional<std::string> BuildStatusText(Application& app, std::string_view query,
                                           bool authorized = false);

// Whether an answer is public status: not when its query ran commands, whose replies (and a
// get's whole document) belong to the client that sent them.
bool StatusAnswerIsPublic(std::string_view query);
// The reply to a "/json" request or message: BuildStatusText's text for the client that asked,
// also for the path's listeners when it is public status.
std::optional<WebReply> AnswerStatusRequest(Application& app, const WebRequest& request);
