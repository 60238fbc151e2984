// The scan encoder built for SSE2, 8 blocks side by side.
#define DW_JPEG_LANES 8
#define DW_JPEG_SCAN_FUNCTION EncodeScanSse2
#include "jpeg/jpeg_scan_kernel.h"
