// Depth values to rotated 3-D points.
#include "analysis/points.h"

void TransformPoints(Sensor& sensor) {
    sensor.pointFrame.Convert(sensor.depthFrame);
    sensor.pointFrame.RotateZYX(sensor.AngleX, sensor.AngleY, sensor.AngleZ);
    sensor.pointFrame.RotateZYX(0, 0, sensor.AngleD);
}
