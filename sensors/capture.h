// Recording live cameras into time-stamped capture files.
#pragma once

#include "records/application.h"

#include <ctime>
#include <string>

void StartCapture(Application& app);
void StopCapture(Application& app);

// "%04d-%02d-%02d_%02d%02d%02d" of a local time: year, month, day, hour, minute, second.
std::string CaptureStamp(const std::tm& local);
// "TofCapture_%d_%s.bin" of a sensor index and a stamp.
std::string CaptureFileName(int index, const std::string& stamp);
