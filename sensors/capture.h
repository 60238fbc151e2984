// Recording live cameras into time-stamped capture files.
#pragma once

#include "records/application.h"

void StartCapture(Application& app);
void StopCapture(Application& app);
