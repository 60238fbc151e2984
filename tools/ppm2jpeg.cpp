// ppm2jpeg IN.ppm OUT.jpg [QUALITY]: writes a binary PPM picture with the system's JPEG writer.
#include "jpeg/jpeg_writer.h"
#include "tools/ppm_image.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultQuality = 60; // the views' default JpegQuality

// Succeeds only if the number runs to the end of the text, and leaves quality unchanged on
// failure. The range is not judged here: 0 and 250 pass through to the JPEG writer.
bool ParseQuality(const char* text, int& quality) {
    // strtol sets errno on overflow but never clears it, so an old value would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // end == text catches text with no digits, such as "high"; *end catches leftovers, as in
    // "60x".
    if (errno != 0 || end == text || *end != '\0' || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    quality = static_cast<int>(value);
    return true;
}

} // namespace

// Exit status 2 means bad arguments, 1 a failure to read, parse or write.
int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: ppm2jpeg IN.ppm OUT.jpg [QUALITY]\n"
                             "  QUALITY: 1..100 (default 60; 0 means 90)\n");
        return 2;
    }
    int quality = kDefaultQuality;
    if (argc == 4 && !ParseQuality(argv[3], quality)) {
        std::fprintf(stderr, "ERROR: quality must be a whole number, not \"%s\"\n", argv[3]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ERROR: cannot read %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::string error;
    const auto image = ParsePpm(bytes, error);
    if (!image) {
        std::fprintf(stderr, "ERROR: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // Reached only once the input has parsed, so bad input never touches the output path.
    if (!WriteJpegFile(argv[2], image->pixels.data(), image->width, image->height, quality)) {
        std::fprintf(stderr, "ERROR: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
