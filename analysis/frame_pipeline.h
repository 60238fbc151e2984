// One run of the frame pipeline: filters, points, zones, people, pictures and their serving.
#pragma once

#include "records/application.h"
#include "records/rgb_image.h"

#include <string>

enum class ReplyKind { Single, Stream };

// Where a run's results go. servePicture is called for every request path of a finished
// picture, in the order of the path table, with a name for the picture ("tmp.jpg", the file it
// once went through; the service's output serves it from memory); answerStatus once per run for
// the status requests.
struct PipelineOutput {
    void (*servePicture)(Application& app, const std::string& path, const RgbImage& picture,
                         const std::string& fileName, ReplyKind kind) = nullptr;
    void (*answerStatus)(Application& app) = nullptr;
};

// The service's output: a picture is encoded (in memory) only when a client waits on its path,
// and served only when it was encoded in this run; the status query answers "/json". Nothing is
// served when the application has no client table.
PipelineOutput ClientOutput();

void RunFramePipeline(Application& app);
void RunFramePipeline(Application& app, const PipelineOutput& output);
