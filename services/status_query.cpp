// The status query.
#include "services/status_query.h"

// FIXME: placeholder until the status query lands.
void AnswerStatusQuery(std::string_view, std::string_view, Application&) {}
