// Life cycle of the cameras behind the sensor records: open, run, poll, read, close.
#pragma once

#include "records/application.h"

void OpenSensors(Application& app);
void RunSensors(Application& app);
void CloseSensors(Application& app);
void ReadSensor(Application& app, int index);
bool PollSensors(Application& app);
// Gives sensors made after start the no-data frames and lastFrameNumber -1.
void PrepareSensor(Sensor& sensor);
