// Writes an ".oni" recording with OpenNI 1.x (Debian's libopenni), for tests only: a mock depth
// generator of the given size, frame rate and fields of view is recorded by OpenNI 1's own
// Recorder, frame after frame of the pattern in oni1_pattern.h, time stamped at the frame rate.
// It stands for a recording made by another OpenNI implementation than OpenNI2 and our driver.
//
//   depthwatch-oni1-writer FILE FRAMES WIDTH HEIGHT FPS HFOV_DEGREES VFOV_DEGREES
#include "sensors/sim/oni1_pattern.h"

#include <XnCppWrapper.h>
#include <XnPropNames.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

bool Check(XnStatus status, const char* what) {
    if (status != XN_STATUS_OK) {
        std::fprintf(stderr, "oni1-writer: %s: %s\n", what, xnGetStatusString(status));
        return false;
    }
    return true;
}

int Write(const char* path, int frames, int width, int height, int fps, double hfov, double vfov) {
    xn::Context context;
    if (!Check(context.Init(), "init")) {
        return 1;
    }
    xn::MockDepthGenerator depth;
    xn::Recorder recorder;
    const XnMapOutputMode mode{static_cast<XnUInt32>(width), static_cast<XnUInt32>(height),
                               static_cast<XnUInt32>(fps)};
    const XnCropping noCropping{FALSE, 0, 0, 0, 0};
    const double toRadians = std::numbers::pi / 180;
    const XnFieldOfView fieldOfView{hfov * toRadians, vfov * toRadians};
    // A mock node answers every capability it knows of, but takes callbacks for mirroring (which
    // the Recorder registers) only once told it has that capability.
    bool ok =
        Check(depth.Create(context, "Depth1"), "mock depth") &&
        Check(depth.SetIntProperty(XN_CAPABILITY_MIRROR, 1), "mirror capability") &&
        Check(depth.SetIntProperty(XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1), "modes") &&
        Check(depth.SetGeneralProperty(XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof mode, &mode),
              "mode list") &&
        Check(depth.SetMapOutputMode(mode), "output mode") &&
        Check(depth.SetGeneralProperty(XN_PROP_CROPPING, sizeof noCropping, &noCropping),
              "cropping") &&
        Check(depth.SetGeneralProperty(XN_PROP_FIELD_OF_VIEW, sizeof fieldOfView, &fieldOfView),
              "field of view") &&
        Check(depth.SetIntProperty(XN_PROP_DEVICE_MAX_DEPTH, 10000), "max depth") &&
        Check(recorder.Create(context), "recorder") &&
        Check(recorder.SetDestination(XN_RECORD_MEDIUM_FILE, path), "destination") &&
        Check(recorder.AddNodeToRecording(depth, XN_CODEC_16Z_EMB_TABLES), "add node");
    std::vector<XnDepthPixel> map(static_cast<std::size_t>(width) * height);
    const XnUInt64 periodMicros = 1000000 / fps;
    for (int frame = 1; ok && frame <= frames; ++frame) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                map[static_cast<std::size_t>(y) * width + x] =
                    Oni1PatternDepth(width, height, frame, x, y);
            }
        }
        ok = Check(depth.SetData(static_cast<XnUInt32>(frame), frame * periodMicros,
                                 static_cast<XnUInt32>(map.size() * sizeof(XnDepthPixel)),
                                 map.data()),
                   "frame") &&
             Check(recorder.Record(), "record");
    }
    recorder.Release();
    depth.Release();
    context.Release();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s FILE FRAMES WIDTH HEIGHT FPS HFOV VFOV\n", argv[0]);
        return 2;
    }
    const int frames = std::atoi(argv[2]);
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    const int fps = std::atoi(argv[5]);
    if (frames <= 0 || width < 16 || height < 16 || fps <= 0) {
        std::fprintf(stderr, "oni1-writer: bad frame count, size or rate\n");
        return 2;
    }
    return Write(argv[1], frames, width, height, fps, std::atof(argv[6]), std::atof(argv[7]));
}
