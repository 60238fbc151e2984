// Life cycle of the cameras behind the sensor records: open, run, poll, read, close.
#pragma once

#include "records/sensor.h"

#include <chrono>

// Live cameras are opened, configured and run on connect threads (sensors/camera_connect.h);
// PollSensors picks each up when it is ready, so no camera holds up the main cycle.
// humanDetect is the HumanDetect setting: cameras run in people mode while it is on.
void OpenSensors(SensorArray& sensors, bool humanDetect);
void RunSensors(SensorArray& sensors, bool humanDetect);
void CloseSensors(SensorArray& sensors);
// Closes the cameras of the sensors a configuration change replaced (Model::replacedSensors,
// filled by ApplyConfig) and lets their records go.
void CloseReplacedSensors(SensorArray& replaced);
void ReadSensor(Sensor& sensor, bool humanDetect);
// A camera that reports a lost connection is restarted on its own; the others are polled on.
// True when a new frame was read.
bool PollSensors(SensorArray& sensors, bool humanDetect);
// Waits, up to limit in all, for the live cameras being opened, and picks up those that are
// ready. Used once at start, so that recording and the first frames begin as before.
void AwaitSensorConnects(SensorArray& sensors, bool humanDetect, std::chrono::milliseconds limit);
