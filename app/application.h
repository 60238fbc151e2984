// Program start-up and the main cycle.
#pragma once

int RunDepthwatch(int argc, char** argv);
