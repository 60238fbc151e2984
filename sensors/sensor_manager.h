// Life cycle of the cameras behind the sensor records: open, run, poll, read, close.
#pragma once

#include "records/application.h"

#include <chrono>

// Live cameras are opened, configured and run on connect threads (sensors/camera_connect.h);
// PollSensors picks each up when it is ready, so no camera holds up the main cycle.
void OpenSensors(Application& app);
void RunSensors(Application& app);
void CloseSensors(Application& app);
// Closes the cameras of the sensors a configuration change replaced (app.replacedSensors, filled
// by ApplyConfig) and lets their records go.
void CloseReplacedSensors(Application& app);
void ReadSensor(Application& app, int index);
// A camera that reports a lost connection is restarted on its own; the others are polled on.
bool PollSensors(Application& app);
// Waits, up to limit in all, for the live cameras being opened, and picks up those that are
// ready. Used once at start, so that recording and the first frames begin as before.
void AwaitSensorConnects(Application& app, std::chrono::milliseconds limit);
