// Depth values to rotated 3-D points.
#include "analysis/points.h"

// One camera call that converts and rotates in a single pass over the points: the same floats as
// Convert followed by RotateZYX(AngleX, AngleY, AngleZ) and RotateZYX(0, 0, AngleD).
void TransformPoints(Sensor& sensor) {
    sensor.pointFrame.ConvertRotated(sensor.depthFrame, sensor.AngleX, sensor.AngleY, sensor.AngleZ,
                                     sensor.AngleD);
}
