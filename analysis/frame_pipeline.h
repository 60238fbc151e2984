// One run of the frame pipeline: filters, points, zones, people, pictures and their serving.
#pragma once

#include "analysis/zone_counts.h"
#include "records/application.h"
#include "records/rgb_image.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ReplyKind { Single, Stream };

// Where a run's results go: the pipeline knows no client, server or events output, and the
// program hands it these (app/client_output.h). servePicture is called for every request path of
// a finished picture, in the order of the path table, with a name for the picture ("tmp.jpg", the
// file it once went through; the service's output serves it from memory); answerStatus once per
// run for the status requests; pictureWanted tells whether a client waits on a picture's path:
// only pictures someone waits for are drawn, a camera's for each new frame of it (and while
// replays are paused, and for a single picture asked for); handOutEvents once per run with the
// run's zone crossings, after the triggers were updated; runEnded once at the very end of every
// run, after the last picture was served. A missing function does nothing; a missing
// pictureWanted counts every picture as wanted.
struct PipelineOutput {
    void (*servePicture)(Application& app, const std::string& path, const RgbImage& picture,
                         const std::string& fileName, ReplyKind kind) = nullptr;
    void (*answerStatus)(Application& app) = nullptr;
    bool (*pictureWanted)(const Application& app, std::string_view path) = nullptr;
    void (*handOutEvents)(Application& app, const std::vector<ZoneCrossing>& crossings,
                          std::int64_t utcMillis) = nullptr;
    void (*runEnded)(Application& app) = nullptr;
};

void RunFramePipeline(Application& app, const PipelineOutput& output);
