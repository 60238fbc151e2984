// Command messages on "/config" and "/json/config", and inside status queries.
#pragma once

#include "records/application.h"

#include <optional>
#include <string>
#include <string_view>

// The fixed replies.
inline constexpr std::string_view ReplyOk = "OK";
inline constexpr std::string_view ReplyInvalid = "ERROR: Invalid message.";
inline constexpr std::string_view ReplySaveFailed = "ERROR: Could not save the configuration.";

// The forms a command can take, in the order they are tried.
enum class CommandForm { Get, Reset, Update, System, Pause, DetectAngles, Unknown };

// The form of a command text, after one leading space or "^" is skipped; each form matches by
// its leading characters ("getall" is a get, "settings" an update).
CommandForm CommandFormOf(std::string_view text);

// Whether a pause command pauses (true) or resumes replay: the decimal integer from its seventh
// character on is above 0; a command too short to hold one resumes.
bool PauseRequested(std::string_view text);

// Runs one command text. The reply is "OK", an "ERROR: " text, or for the get form the whole
// configuration document as compact JSON; none for detect_angles on a camera that is not live.
std::optional<std::string> ProcessCommand(Application& app, std::string_view text);

// The reply to a command on "/config" and "/json/config", for the one client that sent it:
// ReplyTokenRequired unless it is allowed to change the configuration (authorized: it presented
// the access token).
std::optional<std::string> AnswerConfigCommand(Application& app, std::string_view text,
                                               bool authorized);
