// One run of the frame pipeline: filters, points, zones, people, pictures and their serving.
#pragma once

#include "records/application.h"

void RunFramePipeline(Application& app);
