// The scan encoder built for AVX-512, 16 blocks side by side.
#define DW_JPEG_LANES 16
#define DW_JPEG_SCAN_FUNCTION EncodeScanAvx512
#include "jpeg/jpeg_scan_kernel.h"
