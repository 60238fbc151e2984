// The JPEG pictures encoded in the frame pipeline's runs, one per picture name, so that a picture
// is encoded once per run whichever of its single-picture, stream and WebSocket clients wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EncodedPicture {
    std::string name;        // "tof1_ir", "tof_map": the name its routes share
    std::int32_t cycle = -1; // the pipeline run it was encoded in; -1: never, or failed
    std::vector<std::uint8_t> jpeg;
    bool fedToSubscribers = false; // handed to the "/pictures" WebSockets in that run
};

// Main thread only; an entry per picture name served so far, its memory kept between runs.
struct EncodedPictures {
    std::vector<EncodedPicture> pictures;
};
