// Depth values to sensor-centred 3-D points in the room's orientation.
#pragma once

#include "records/sensor.h"

// Converts the sensor's depth values into its point frame through the camera, then rotates the
// points by AngleX, AngleY, AngleZ and afterwards by AngleD about z (degrees). The sensor's
// location is added per point where the points are drawn, so the stored points stay centred
// on the sensor. The camera's results are not looked at.
void TransformPoints(Sensor& sensor);
