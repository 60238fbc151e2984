// The baseline JPEG writer.
#include "jpeg/jpeg_writer.h"

// FIXME: placeholder until the writer lands; writes nothing.
bool WriteJpegFile(const std::string&, const std::uint8_t*, int, int, int) { return false; }
