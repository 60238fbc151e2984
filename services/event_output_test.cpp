#include "services/event_output.h"
