// The spatial median filter written plainly, step by step: a partial selection sort of each
// block. Slow; kept as the reference that every faster version must equal pixel for pixel.
#pragma once

#include "camera/tof.h"

void FilterDepthSpatialReference(FrameDepth& depth, int strength);
