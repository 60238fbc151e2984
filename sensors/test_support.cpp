// Helpers shared by the camera tests.
#include "sensors/test_support.h"

#include "sensors/capture_file.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_server.h"

#include <filesystem>
#include <thread>

// Gives tests a scoped working directory, a polling wait and capture files rendered from a
// simulated scene. CurrentDirectory saves the old folder before it switches and goes back to it in
// its destructor. WriteSimCapture builds the scene and its static view once, then renders and
// writes one frame after another until the count is reached or a write fails.
CurrentDirectory::CurrentDirectory(const std::string& folder) {
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(folder);
}

CurrentDirectory::~CurrentDirectory() {
    std::error_code error;
    // The error_code overload does not throw when the old folder has vanished; an exception
    // leaving a destructor would end the program.
    std::filesystem::current_path(previous, error);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            // One last look, since done may have become true during the sleep that ran past the
            // deadline.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WriteSimCapture(const std::string& path, int count, const SceneOptions& options, int width,
                     int height, int frameRate) {
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, width, height, view);
    CaptureWriter writer;
    if (!OpenCaptureWriter(writer, path, static_cast<std::uint32_t>(width),
                           static_cast<std::uint32_t>(height), true,
                           SceneIntrinsics(options, width, height))) {
        return false;
    }
    SimCameraSettings camera;
    camera.width = width;
    camera.height = height;
    SimFrame frame;
    const std::int64_t ticksPerFrame = SimTicksPerSecond / SimFramesPerSecond(frameRate);
    for (int k = 1; k <= count; ++k) {
        // Frame 1 is rendered at tick 0 and frame 3 at two frame intervals, so numbers start at 1
        // but scene time at 0.
        RenderSimFrame(scene, view, (k - 1) * ticksPerFrame, camera, frame);
        frame.header.number = static_cast<std::uint32_t>(k);
        frame.header.timeStamp = {2024, 1, 1, 1, 12, 0, static_cast<std::uint16_t>(k % 60)};
        if (!WriteCaptureFrame(writer, frame.header, frame.depth.data(), frame.ir.data(),
                               frame.humans.data())) {
            return false;
        }
    }
    return CloseCaptureWriter(writer);
}

SceneOptions QuietScene(int people, float noise) {
    SceneOptions options;
    options.people = people;
    options.noise = noise;
    return options;
}
