// Command messages on "/config" and "/json/config".
#pragma once

#include "records/application.h"

#include <optional>
#include <string>
#include <string_view>

// Runs one command text; returns the reply text, if any.
std::optional<std::string> ProcessCommand(Application& app, std::string_view text);
// RequestHandler for "/config" and "/json/config".
void AnswerConfigRequest(std::string_view path, std::string_view text, Application& app);
