// Capture recording.
#include "sensors/capture.h"

// FIXME: placeholder until capture recording lands.
void StartCapture(Application&) {}
void StopCapture(Application&) {}
