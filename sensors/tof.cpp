// The camera boundary's implementation.
#include "sensors/tof.h"

// FIXME: placeholder until the camera implementation lands: no camera can be opened.
struct TofDevice {};

FrameDepth::FrameDepth()
    : data(MaxFrameSamples, NoMeasurement), colorR(65536), colorG(65536), colorB(65536) {}
FrameIr::FrameIr() : data(MaxFrameSamples, NoMeasurement) {}
Frame3d::Frame3d() : points(MaxFrameSamples) {}
Result FrameDepth::CreateColorTable(int, int) { return 0; }
Result Frame3d::Convert(const FrameDepth&) { return -1; }
Result Frame3d::RotateZYX(float, float, float) { return -1; }

Tof::Tof() = default;
Tof::~Tof() = default;
Tof::Tof(Tof&&) noexcept = default;
Tof& Tof::operator=(Tof&&) noexcept = default;
Result Tof::Open(TofInfo) { return -1; }
Result Tof::Open(const CaptureInfo&) { return -1; }
Result Tof::GetVersion(std::string&, std::string&, std::string&) { return -1; }
Result Tof::SetCameraMode(int) { return -1; }
Result Tof::SetCameraPixel(int) { return -1; }
Result Tof::SetDistanceMode(int) { return -1; }
Result Tof::SetIrGain(int) { return -1; }
Result Tof::SetFrameRate(int) { return -1; }
Result Tof::SetLowSignalCutoff(int) { return -1; }
Result Tof::SetFarSignalCutoff(float) { return -1; }
Result Tof::SetEdgeSignalCutoff(int) { return -1; }
Result Tof::SetImpulseSignalCutoff(int) { return -1; }
Result Tof::SetAttribute(float, float, float, float, float, float) { return -1; }
Result Tof::Run(int) { return -1; }
Result Tof::Stop() { return -1; }
Result Tof::Close() { return -1; }
Result Tof::GetFrameStatus(long& frameNumber, TimeStamp&) {
    frameNumber = 0;
    return 0;
}
Result Tof::ReadFrame(FrameDepth&, FrameIr&) { return -1; }
Result Tof::ReadFrame(FrameHumans&) { return -1; }
Result Tof::PauseEmulationTof(bool) { return -1; }
Result Tof::CreateCaptureFile(const CaptureInfo&) { return -1; }
Result Tof::Capture(bool) { return -1; }
