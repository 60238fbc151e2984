// The service's output of the frame pipeline: pictures to the web clients, status answers and
// events to the events output.
#pragma once

#include "analysis/frame_pipeline.h"

// The service's output: a picture is encoded (in memory) only when a client waits on one of its
// paths or a "/pictures" WebSocket subscribes to it, at most once per run, and that JPEG is
// served to all of them; the status query answers "/json"; the run's entries, exits and trigger
// changes are queued for the events output. Nothing is served when the application has no client
// table, and no event is queued without an events output.
PipelineOutput ClientOutput();
