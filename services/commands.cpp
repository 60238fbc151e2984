// Command messages.
#include "services/commands.h"

// FIXME: placeholder until the commands land.
std::optional<std::string> ProcessCommand(Application&, std::string_view) { return std::nullopt; }
void AnswerConfigRequest(std::string_view, std::string_view, Application&) {}
