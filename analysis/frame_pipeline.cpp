// The frame pipeline.
#include "analysis/frame_pipeline.h"

// FIXME: placeholder until the pipeline lands; only counts the run.
void RunFramePipeline(Application& app) { app.cycleCount += 1; }
