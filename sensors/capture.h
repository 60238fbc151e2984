// Recording live cameras into time-stamped capture files.
#pragma once

#include "records/sensor.h"

#include <cstdint>
#include <ctime>
#include <string>

// Starts recording every enabled live camera when captureLength (the CaptureLength setting) is at
// least 1; true when at least one recording started.
bool StartCapture(SensorArray& sensors, std::int32_t captureLength);
void StopCapture(SensorArray& sensors);

// "%04d-%02d-%02d_%02d%02d%02d" of a local time: year, month, day, hour, minute, second.
std::string CaptureStamp(const std::tm& local);
// "TofCapture_%d_%s.bin" of a sensor index and a stamp.
std::string CaptureFileName(int index, const std::string& stamp);
