// Life cycle of the cameras.
#include "sensors/sensor_manager.h"

// FIXME: placeholder until the sensor manager lands.
void OpenSensors(Application&) {}
void RunSensors(Application&) {}
void CloseSensors(Application&) {}
void ReadSensor(Application&, int) {}
bool PollSensors(Application&) { return false; }
void PrepareSensor(Sensor& sensor) { sensor.lastFrameNumber = -1; }
