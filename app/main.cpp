// The depthwatch service.
#include "app/application.h"

int main(int argc, char** argv) { return RunDepthwatch(argc, argv); }
