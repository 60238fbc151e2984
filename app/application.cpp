// Program start-up and the main cycle.
#include "app/application.h"

// FIXME: placeholder while start-up and the main cycle are written.
int RunDepthwatch(int, char**) { return 0; }
