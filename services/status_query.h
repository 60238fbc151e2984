// The status query on "/json".
#pragma once

#include "records/application.h"

#include <string_view>

// RequestHandler for "/json".
void AnswerStatusQuery(std::string_view path, std::string_view text, Application& app);
