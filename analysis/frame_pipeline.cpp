// The frame pipeline.
#include "analysis/frame_pipeline.h"

#include "analysis/background_image.h"
#include "analysis/depth_filters.h"
#include "analysis/people.h"
#include "analysis/pixel_position.h"
#include "analysis/points.h"
#include "analysis/presence_map.h"
#include "analysis/steering_view.h"
#include "analysis/time_stamp.h"
#include "analysis/view_rendering.h"
#include "analysis/zone_counts.h"
#include "analysis/zone_history.h"
#include "analysis/zones.h"
#include "config/config.h"

#include <cstdio>
#include <vector>

namespace {

// The request paths of one sensor's pictures, in serving order, with the file each JPEG is
// written to just before its reply reads it.
enum class SensorPicture { Ir, X, Y, Z };
struct SensorPath {
    const char* pattern;
    const char* fileName;
    SensorPicture picture;
    ReplyKind kind;
};
constexpr SensorPath SensorPaths[] = {
    {"/tof%d_ir.jpeg", "tmp.jpg", SensorPicture::Ir, ReplyKind::Single},
    {"/tof%d_ir.mjpeg", "tmp.jpg", SensorPicture::Ir, ReplyKind::Stream},
    {"/tof%d_x.mjpeg", "tmpx.jpg", SensorPicture::X, ReplyKind::Stream},
    {"/tof%d_y.mjpeg", "tmpz.jpg", SensorPicture::Y, ReplyKind::Stream},
    {"/tof%d_z.mjpeg", "tmp.jpg", SensorPicture::Z, ReplyKind::Stream},
    {"/tof%d_z.jpeg", "tmpz.jpg", SensorPicture::Z, ReplyKind::Single},
};

// An absent picture (width 0), its memory given back.
void ReleasePicture(RgbImage& picture) {
    picture.width = 0;
    picture.height = 0;
    std::vector<std::uint8_t>().swap(picture.pixels);
}

// Makes the picture black at the given size, or absent when a side is out of range. Its memory
// is kept: a picture of an unchanged size is only cleared.
bool MakeBlackPicture(RgbImage& picture, int width, int height) {
    if (!PictureSizeValid(width, height)) {
        ReleasePicture(picture);
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return true;
}

void ReportPictureSize(const char* what, int width, int height) {
    std::printf("ERROR: %s: %d x %d pixels, but each side must be 1 to %d\n", what, width, height,
                MaxPictureSide);
}

// The infrared picture takes the frame's layout, turned by SwapAxis; a frame larger than its
// buffers cannot be drawn (the picture is then empty).
void MakeInfraredPicture(const Sensor& sensor, int sensorNumber, RgbImage& picture) {
    const FrameIr& frame = sensor.irFrame;
    char what[64];
    std::snprintf(what, sizeof what, "infrared picture of sensor %d", sensorNumber);
    if (!PictureSizeValid(frame.width, frame.height)) {
        ReportPictureSize(what, frame.width, frame.height);
        ReleasePicture(picture);
        return;
    }
    const std::size_t samples = static_cast<std::size_t>(frame.width) * frame.height;
    if (samples > frame.data.size() || samples > sensor.depthFrame.data.size() ||
        samples > sensor.pointFrame.points.size()) {
        std::printf("ERROR: infrared frame of sensor %d: %d x %d pixels, more than its buffers "
                    "hold\n",
                    sensorNumber, frame.width, frame.height);
        ReleasePicture(picture);
        return;
    }
    if (sensor.SwapAxis) {
        MakeBlackPicture(picture, frame.height, frame.width);
    } else {
        MakeBlackPicture(picture, frame.width, frame.height);
    }
}

// Which of a sensor's pictures clients wait for: any of them, and a single picture (a request
// answered once, which a camera without new frames must still get). Without pictureWanted (a
// pipeline with no clients behind it, as in the benchmarks) every picture counts as wanted.
struct PictureDemand {
    bool any = false;
    bool single = false;
};

PictureDemand SensorPictureDemand(const Application& app, const PipelineOutput& output,
                                  int sensorNumber) {
    if (output.pictureWanted == nullptr) {
        return {true, true};
    }
    PictureDemand demand;
    for (const SensorPath& entry : SensorPaths) {
        char path[48];
        std::snprintf(path, sizeof path, entry.pattern, sensorNumber);
        if (output.pictureWanted(app, path)) {
            demand.any = true;
            demand.single = demand.single || entry.kind == ReplyKind::Single;
        }
    }
    return demand;
}

bool MapWanted(const Application& app, const PipelineOutput& output) {
    return output.pictureWanted == nullptr || output.pictureWanted(app, "/tof_map.mjpeg") ||
           output.pictureWanted(app, "/tof_map.jpeg");
}

void ServeSensorPictures(Application& app, const PipelineOutput& output, int sensorNumber,
                         const SensorPictures& pictures) {
    for (const SensorPath& entry : SensorPaths) {
        const RgbImage& picture = entry.picture == SensorPicture::Ir  ? pictures.ir
                                  : entry.picture == SensorPicture::X ? pictures.x
                                  : entry.picture == SensorPicture::Y ? pictures.y
                                                                      : pictures.z;
        if (picture.width == 0 || output.servePicture == nullptr) {
            continue;
        }
        char path[48];
        std::snprintf(path, sizeof path, entry.pattern, sensorNumber);
        output.servePicture(app, path, picture, entry.fileName, entry.kind);
    }
}

} // namespace

void RunFramePipeline(Application& app, const PipelineOutput& output) {
    app.runtime.cycleCount += 1;
    Model& model = app.model;
    ResetZoneStatistics(model.zones);
    const std::int64_t utcMillis = UtcMillisNow();
    std::vector<ZoneCrossing> crossings;
    // People from the cameras' records are known before the frames are worked on; people from
    // depth need this run's points, so they are found after the sensors' loop below.
    const bool peopleFromDepth = app.settings.HumanDetect && app.settings.PeopleSource == "depth";
    if (app.settings.HumanDetect && !peopleFromDepth) {
        UpdatePeople(model, false);
        crossings = CountZoneCrossings(model.zones, model.people, utcMillis / 1000, utcMillis);
    }
    const View& view = SteeringView(model.views);
    const DrawScene scene{view, model.zones};
    PipelineMemory& memory = app.runtime.pipelineMemory;
    const PicturePlan plan = PlanPictures(view);
    // While replays are paused, runs come without new frames, and what the settings change (the
    // sensors' places, the view, the zones) must still show: points are made again from the
    // frame kept (never filtered twice) and the pictures drawn again.
    const bool paused = app.settings.PauseEmulation;
    // The pictures keep their memory between runs (the application owns them). Nothing is drawn
    // that no client waits for.
    RgbImage& map = memory.map;
    SensorPictures& pictures = memory.pictures;
    const bool mapWanted = plan.map && MapWanted(app, output);
    bool mapStarted = false;
    bool mapDrawn = false;
    bool viewPicturesReported = false;
    // The map is made with the first drawn (or skipped) sensor.
    auto startMap = [&] {
        if (mapStarted) {
            return;
        }
        mapStarted = true;
        // A map above the picture memory budget is left out (the loader said so once).
        if (!plan.map) {
            ReleasePicture(map);
        }
        if (!mapWanted) {
            return;
        }
        mapDrawn = MakeBlackPicture(map, view.MapWidth, view.MapHeight);
        if (mapDrawn) {
            PaintBackgroundImage(view.Map, memory.background, map);
        } else {
            ReportPictureSize("map picture", view.MapWidth, view.MapHeight);
        }
    };
    for (std::size_t j = 0; j < model.sensors.size(); ++j) {
        if (!model.sensors[j] || !model.sensors[j]->IsEnabled || !model.sensors[j]->IsVisible) {
            continue;
        }
        Sensor& sensor = *model.sensors[j];
        const int index = static_cast<int>(j);
        const int number = index + 1;
        const PictureDemand demand = SensorPictureDemand(app, output, number);
        // A camera that has not delivered a frame yet holds no point: it adds nothing to the
        // zones or the map, and its pictures are drawn only for a client waiting for them.
        if (sensor.awaitingFirstFrame && !demand.any) {
            startMap();
            continue;
        }
        // Each frame is filtered once, by the first run after it was read; a camera without a
        // new frame keeps the points of its last one, which still count in the zones and show
        // on the map.
        const bool frameNew = sensor.frameNew;
        sensor.frameNew = false;
        if (frameNew) {
            if (sensor.TemporalFilter != 0) {
                FilterDepthTemporal(sensor, index);
            } else if (sensor.historySlots != 0) {
                ReleaseDepthHistory(sensor);
            }
            if (view.Contrast > 0) {
                FilterDepthSpatial(sensor.depthFrame, view.Contrast);
            }
        }
        if (frameNew || paused) {
            TransformPoints(sensor);
        }
        CountZonePoints(model.zones, sensor, view.ClipHumanView);
        startMap();
        RgbImage* const mapTarget = mapDrawn ? &map : nullptr;
        // A camera's pictures are drawn for a new frame, while paused, and for a single picture
        // asked for (a camera that stopped delivering still answers it with its last frame).
        if (!demand.any || !(frameNew || paused || demand.single)) {
            if (mapTarget != nullptr) {
                SensorPictures none;
                RenderSensorViews(scene, memory, sensor, index, none, mapTarget);
            }
            continue;
        }

        MakeInfraredPicture(sensor, number, pictures.ir);
        // The x, y and z pictures share the view's size: one line when it is out of range.
        // Pictures above the memory budget are left out (the loader said so once).
        const bool projections =
            plan.viewPictures && MakeBlackPicture(pictures.x, view.Width, view.Height);
        if (plan.viewPictures && !projections && !viewPicturesReported) {
            ReportPictureSize("x, y and z pictures of the view", view.Width, view.Height);
            viewPicturesReported = true;
        }
        if (projections) {
            MakeBlackPicture(pictures.y, view.Width, view.Height);
            MakeBlackPicture(pictures.z, view.Width, view.Height);
        } else {
            ReleasePicture(pictures.x);
            ReleasePicture(pictures.y);
            ReleasePicture(pictures.z);
        }
        RenderSensorViews(scene, memory, sensor, index, pictures, mapTarget);
        DrawZoneBoxes(scene, sensor, pictures);
        if (pictures.ir.width != 0) {
            DrawTimeStamp(sensor.depthFrame.timeStamp, pictures.ir);
        }
        ServeSensorPictures(app, output, number, pictures);
    }

    if (peopleFromDepth) {
        UpdatePeople(model, true);
        // Tracks keep their keys for good: the zone edge gets a margin.
        crossings = CountZoneCrossings(model.zones, model.people, utcMillis / 1000, utcMillis,
                                       model.depthPeople.parameters.zoneEdgeMargin);
    }

    // Without a sensor drawn there is no map: the triggers are still updated, while the map's
    // drawing waits, and so do its requests.
    RgbImage* drawnMap = mapDrawn ? &map : nullptr;
    UpdateZoneTriggers(model.zones, view, app.runtime.cycleCount, drawnMap);
    RecordZoneHistory(model.zoneHistory, model.zones, crossings, utcMillis,
                      app.settings.HumanDetect);
    if (app.settings.HumanDetect) {
        FitPresenceGrid(model.presence, view);
        RecordPresence(model.presence, model.people, utcMillis);
    }
    if (output.handOutEvents != nullptr) {
        output.handOutEvents(app, crossings, utcMillis);
    }
    if (app.settings.HumanDetect && drawnMap != nullptr) {
        DrawPeopleOnMap(model.people, view, *drawnMap);
    }
    if (output.answerStatus != nullptr) {
        output.answerStatus(app);
    }
    if (drawnMap != nullptr && output.servePicture != nullptr) {
        output.servePicture(app, "/tof_map.mjpeg", *drawnMap, "tmp_mapm.jpg", ReplyKind::Stream);
        output.servePicture(app, "/tof_map.jpeg", *drawnMap, "tmp_map.jpg", ReplyKind::Single);
    }
    if (output.runEnded != nullptr) {
        output.runEnded(app);
    }
}
