// The simulator's command line.
#include "sensors/sim/sim_options.h"

#include "sensors/camera_protocol.h"
#include "sensors/sim/sim_server.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

// Accepts the text only if strtof consumes all of it: "12mm" stops at the "m" and fails, and so
// does an empty text. The copy is needed because strtof reads up to a terminating zero, which a
// string_view need not have. The value is overwritten even on failure.
static bool ParseFloat(std::string_view text, float& value) {
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtof(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size();
}

// Like ParseFloat, this wants the whole text to be one number: "30x" stops after "30" and fails. A
// number too large for T is an error instead of wrapping, and from_chars takes neither leading
// spaces nor a plus sign.
template <typename T> static bool ParseInteger(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "a,b,c,..." into exactly count numbers.
static bool ParseFloatList(std::string_view text, std::size_t count, std::vector<float>& values) {
    // Each round parses the piece before the next comma and cuts it off; the last piece has no
    // comma, and substr with npos takes all that is left. An empty piece, as in "1,,3" or after a
    // trailing comma, fails in ParseFloat. The count is compared only at the end, so callers may
    // index values only after a true result.
    values.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        float value = 0;
        if (!ParseFloat(text.substr(0, comma), value)) {
            return false;
        }
        values.push_back(value);
        if (comma == std::string_view::npos) {
            return values.size() == count;
        }
        text.remove_prefix(comma + 1);
    }
}

// "a,b,c,..." into one to MaxHumans heights, each 0 (keep) or 500 to 2500 mm.
static bool ParseHeights(std::string_view text, std::vector<float>& values) {
    // The list is written straight into the scene options, so clearing it makes a second --heights
    // replace the first instead of adding to it.
    values.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        float value = 0;
        // Zero has to be let through before the lower limit is applied: "0,1800" is accepted,
        // while "400" and "-1" are refused. The size is tested before the push, so the entry after
        // the MaxHumans-th is the one that fails.
        if (!ParseFloat(text.substr(0, comma), value) || (value != 0 && value < 500) ||
            value > 2500 || values.size() >= MaxHumans) {
            return false;
        }
        values.push_back(value);
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

// Finds the pose member an option names, or returns null when the name is not a pose option. The
// match is exact, including upper and lower case. The pointer leads into the caller's pose, so
// writing through it changes the options directly.
static float* PoseField(SimPose& pose, std::string_view name) {
    struct Field {
        std::string_view name;
        // A pointer to member, not to a float: it names the field without an object, so the table
        // can be constant and is applied to the given pose below.
        float SimPose::*member;
    };
    static constexpr Field fields[] = {
        {"LocationX", &SimPose::LocationX}, {"LocationY", &SimPose::LocationY},
        {"LocationZ", &SimPose::LocationZ}, {"AngleX", &SimPose::AngleX},
        {"AngleY", &SimPose::AngleY},       {"AngleZ", &SimPose::AngleZ},
        {"AngleD", &SimPose::AngleD}};
    for (const Field& field : fields) {
        if (field.name == name) {
            return &(pose.*field.member);
        }
    }
    return nullptr;
}

// Knows just these two sizes; for anything else width and height keep their values.
static bool ParseSize(std::string_view text, int& width, int& height) {
    if (text == "320x240") {
        width = 320;
        height = 240;
        return true;
    }
    if (text == "640x480") {
        width = 640;
        height = 480;
        return true;
    }
    return false;
}

// One option with its value; false with error when either is wrong.
static bool ApplyOption(std::string_view name, std::string_view value, SimCommandLine& line,
                        std::string& error) {
    // The branches below only record whether the value was good, so the message for a bad value is
    // put together in one place at the end. A number may already be stored when its range check
    // fails; that does no harm as long as the caller gives up on false.
    bool ok = true;
    std::vector<float> numbers;
    // Pose options are tried first and take any number, without a range check.
    if (float* field = PoseField(line.scene.pose, name)) {
        ok = ParseFloat(value, *field);
    } else if (name == "seed") {
        ok = ParseInteger(value, line.scene.seed);
    } else if (name == "people") {
        ok = ParseInteger(value, line.scene.people) && line.scene.people >= 0 &&
             line.scene.people <= MaxHumans;
    } else if (name == "walk") {
        // The length check must come first, as it makes numbers[4] exist. "0,1000,2000,1000,1200"
        // is a walk from (0, 1000) to (2000, 1000) at 1200 mm/s; a speed of 0 is refused.
        ok = ParseFloatList(value, 5, numbers) && numbers[4] > 0;
        if (ok) {
            line.scene.walks.push_back(
                {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]});
        }
    } else if (name == "stand" || name == "sit") {
        // Both options fill the same list, and the last member tells a seated stay from a standing
        // one. The time at the far end may be 0, the speed may not.
        ok = ParseFloatList(value, 6, numbers) && numbers[4] > 0 && numbers[5] >= 0;
        if (ok) {
            line.scene.stays.push_back({numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                                        numbers[5], name == "sit"});
        }
    } else if (name == "pair" || name == "pass") {
        // As with stays, one list serves both options: the flag is true for two people walking in
        // opposite directions and false for two side by side.
        ok = ParseFloatList(value, 6, numbers) && numbers[4] > 0 && numbers[5] >= 0;
        if (ok) {
            line.scene.pairs.push_back({numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                                        numbers[5], name == "pass"});
        }
    } else if (name == "heights") {
        ok = ParseHeights(value, line.scene.heights);
    } else if (name == "camera") {
        // Adds a camera to the one described by the pose options, so the order of these options
        // decides which camera is 2, 3 and so on.
        ok = ParseFloatList(value, 7, numbers);
        if (ok) {
            line.scene.cameras.push_back({numbers[0], numbers[1], numbers[2], numbers[3],
                                          numbers[4], numbers[5], numbers[6]});
        }
    } else if (name == "first-id") {
        // Ids start at 1 at the lowest because the ground truth uses id 0 for a person out of
        // view.
        ok = ParseInteger(value, line.scene.firstId) && line.scene.firstId >= 1;
    } else if (name == "noise") {
        ok = ParseFloat(value, line.scene.noise) && line.scene.noise >= 0;
    } else if (name == "fov") {
        // Both limits are excluded: half of 180 degrees is 90, where the tangent that relates
        // angle to picture width has no finite value.
        ok = ParseFloatList(value, 2, numbers) && numbers[0] > 0 && numbers[0] < 180 &&
             numbers[1] > 0 && numbers[1] < 180;
        if (ok) {
            line.scene.fieldOfViewX = numbers[0];
            line.scene.fieldOfViewY = numbers[1];
        }
    } else if (name == "listen") {
        // The first address replaces the default, and later ones belong to the cameras after the
        // first. The flag is needed because line.listen holds an address even when none was given.
        if (line.listenGiven) {
            line.moreListens.emplace_back(value);
        } else {
            line.listen = std::string(value);
            line.listenGiven = true;
        }
    } else if (name == "frames") {
        ok = ParseInteger(value, line.frames) && line.frames > 0;
    } else if (name == "size") {
        ok = ParseSize(value, line.width, line.height);
    } else if (name == "frame-rate") {
        // The value is a rate code, not a number of frames: code 2 means 10 frames per second.
        // Record divides by the result, so a code that yields 0 must not pass.
        ok = ParseInteger(value, line.frameRate) && SimFramesPerSecond(line.frameRate) > 0;
    } else if (name == "truth") {
        line.truthPath = std::string(value);
    } else {
        // Returns here so that the message is not replaced by the one for a bad value.
        error = "unknown option --" + std::string(name);
        return false;
    }
    if (!ok) {
        error = "bad value for --" + std::string(name) + ": " + std::string(value);
    }
    return ok;
}

// Works in two passes: the loop takes the arguments in any order, then the checks compare counts
// that are known only at the end. Serve and Record index their files and addresses by camera
// without further tests and rely on those checks. On false, error is set and line may be partly
// filled.
bool ParseSimCommandLine(const std::vector<std::string_view>& arguments, SimCommandLine& line,
                         std::string& error) {
    // Only remembered here, so the remaining options are still applied and show up in the
    // configuration values of the help text. A wrong option is therefore reported even next to
    // --help.
    bool help = false;
    bool haveMode = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--no-people-records") {
            line.peopleRecords = false; // a switch: it takes no value
        } else if (argument.starts_with("--")) {
            std::string_view name = argument.substr(2);
            std::string_view value;
            // For "--seed=7" the name splits into "seed" and "7"; only the first equals sign
            // counts. The value is taken before the name is cut, since both come from the same
            // view.
            const std::size_t equals = name.find('=');
            if (equals != std::string_view::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
            } else if (i + 1 < arguments.size()) {
                // Takes the next argument as it is, even with a leading minus, so "--AngleX -10"
                // works; the increment keeps the loop from reading it again.
                value = arguments[++i];
            } else {
                error = "--" + std::string(name) + " needs a value";
                return false;
            }
            if (!ApplyOption(name, value, line, error)) {
                return false;
            }
        } else if (!haveMode && (argument == "serve" || argument == "record")) {
            // Only the first mode word is taken as such. After record, another "serve" or "record"
            // counts as a further file name; after serve it is an unexpected argument.
            line.mode = argument == "serve" ? SimMode::Serve : SimMode::Record;
            haveMode = true;
            if (line.mode == SimMode::Record) {
                // The name must follow directly, and an option in its place means it was left out.
                // The bounds test comes first because the second test reads that argument.
                if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("--")) {
                    error = "record needs a file name";
                    return false;
                }
                line.file = std::string(arguments[++i]);
            }
        } else if (haveMode && line.mode == SimMode::Record) {
            line.moreFiles.emplace_back(argument); // the capture of the next camera
        } else {
            error = "unexpected argument " + std::string(argument);
            return false;
        }
    }
    // Help also covers a command line without a mode. Returning here skips the checks below, so
    // the help text can be asked for with incomplete options.
    if (help || !haveMode) {
        line.mode = SimMode::Help;
        return true;
    }
    // A --frames value that was given is already above 0, so this catches one that is missing.
    if (line.mode == SimMode::Record && line.frames <= 0) {
        error = "record needs --frames N";
        return false;
    }
    // The first camera is always there; only the further ones are in the list.
    const std::size_t cameras = 1 + line.scene.cameras.size();
    if (line.mode == SimMode::Record && 1 + line.moreFiles.size() != cameras) {
        error = "record needs one file per camera";
        return false;
    }
    // This catches a wrong number of addresses, and the next test several cameras with at most one
    // address. Together they leave exactly one per camera; a single camera may go without --listen
    // and use the default.
    if (line.mode == SimMode::Serve && !line.moreListens.empty() &&
        1 + line.moreListens.size() != cameras) {
        error = "serve needs one --listen per camera";
        return false;
    }
    if (line.mode == SimMode::Serve && cameras > 1 && line.moreListens.empty()) {
        error = "serve needs one --listen per camera";
        return false;
    }
    // The further addresses are checked before the first one, because the block for the first can
    // return early when its port is 0.
    for (const std::string& listen : line.moreListens) {
        if (line.mode == SimMode::Serve && !ParseCameraAddress(listen) && !listen.ends_with(":0")) {
            error = "bad --listen address " + listen;
            return false;
        }
    }
    if (line.mode == SimMode::Serve && !ParseCameraAddress(line.listen)) {
        if (line.listen.ends_with(":0")) {
            return true; // port 0: the system picks one
        }
        error = "bad --listen address " + line.listen;
        return false;
    }
    return true;
}

// Writes the settings that place one camera, counted from 0, in the room.
std::string SensorConfigText(const SimCommandLine& line, std::size_t camera) {
    const SimPose& pose = CameraSceneOptions(line.scene, camera).pose;
    // Help is printed without checking the number of addresses, so a camera may have none of its
    // own. With two cameras and no second --listen, camera 1 is greater than 0 and gets the first
    // address instead of an index past the end.
    const std::string& listen = camera == 0 || camera > line.moreListens.size()
                                    ? line.listen
                                    : line.moreListens[camera - 1];
    char text[1024];
    // An address too long for the buffer cuts the text short; the result is still terminated.
    std::snprintf(text, sizeof text,
                  "    \"IsEnabled\": true,\n"
                  "    \"IsLive\": true,\n"
                  "    \"IpAddress\": \"%s\",\n"
                  "    \"LocationX\": %.2f,\n"
                  "    \"LocationY\": %.2f,\n"
                  "    \"LocationZ\": %.2f,\n"
                  "    \"AngleX\": %.2f,\n"
                  "    \"AngleY\": %.2f,\n"
                  "    \"AngleZ\": %.2f,\n"
                  "    \"AngleD\": %.2f\n",
                  listen.c_str(), pose.LocationX, pose.LocationY, pose.LocationZ, pose.AngleX,
                  pose.AngleY, pose.AngleZ, pose.AngleD);
    return text;
}

// The fixed part is followed by values made from the given line, so --help together with pose or
// camera options prints settings for those cameras.
std::string SimHelpText(const SimCommandLine& line) {
    std::string text =
        "depthwatch-sim: a simulated time-of-flight camera watching a room.\n"
        "\n"
        "Usage:\n"
        "  depthwatch-sim serve [--listen HOST:PORT] [scene options]\n"
        "      Acts as a live camera for any number of connections (default 127.0.0.1:8630;\n"
        "      port 0 lets the system choose). Prints \"listening on HOST:PORT\" when ready and\n"
        "      stops on SIGINT or SIGTERM. Each connection gets its own CameraPixel (0: 640x480,\n"
        "      1: 320x240), FrameRate (0..8: 30, 16, 10, 8, 4, 2, 1, 16, 10 frames per second;\n"
        "      other values are rejected), IrGain and LowSignalCutoff, and people records after\n"
        "      Run with mode 1. With --camera, give one --listen per camera, in camera order:\n"
        "      every address serves its camera of the same simulated room and clock.\n"
        "  depthwatch-sim record FILE --frames N [--size 320x240|640x480] [--frame-rate R]\n"
        "                 [scene options]\n"
        "      Writes N frames to the capture file FILE, as a live camera would have sent them\n"
        "      from time 0 (frame k at (k - 1) / rate seconds), with people records. Frames are\n"
        "      stamped from 2024-01-01 12:00:00 on. With --camera, give one FILE per camera\n"
        "      (record A B ...): captures of the same moments, one per camera.\n"
        "  depthwatch-sim --help\n"
        "\n"
        "Scene options (the same options give the same frames, byte for byte):\n"
        "  --seed N            randomness of paths and noise (default 1)\n"
        "  --people N          people walking random looping paths (default 3); one of every\n"
        "                      three leaves through the door in the right wall and comes back,\n"
        "                      one passes under the camera, out of view\n"
        "  --walk X1,Y1,X2,Y2,SPEED\n"
        "                      one more person walking from room point (X1, Y1) to (X2, Y2) and\n"
        "                      back, forever, at SPEED mm/s, starting at (X1, Y1) at time 0;\n"
        "                      may be given several times\n"
        "  --stand X1,Y1,X2,Y2,SPEED,SECONDS\n"
        "                      one more person walking from (X1, Y1) to (X2, Y2), standing\n"
        "                      still there for SECONDS, walking back and starting again\n"
        "  --sit X1,Y1,X2,Y2,SPEED,SECONDS\n"
        "                      the same, but seated at (X2, Y2): the head lowers to 0.72 of\n"
        "                      the standing height\n"
        "  --pair X1,Y1,X2,Y2,SPEED,GAP\n"
        "                      two more people walking the line side by side, GAP mm apart\n"
        "                      (centre to centre), and back, forever\n"
        "  --pass X1,Y1,X2,Y2,SPEED,GAP\n"
        "                      two more people walking the line in opposite directions, each\n"
        "                      GAP / 2 to its own side, passing GAP apart halfway\n"
        "  --heights H1,H2,... heights in mm (500 to 2500; 0 keeps a person's own) of the\n"
        "                      people in order: random walkers, --walk, --stand and --sit,\n"
        "                      then --pair and --pass people (default 1600 to 1900 for random\n"
        "                      walkers, 1750 for the others, 1680 for a pair's second)\n"
        "  --camera X,Y,Z,AX,AY,AZ,AD\n"
        "                      one more camera of the same room (camera 2, 3, ...) at that\n"
        "                      LocationX..Z and AngleX..Z, AngleD; each camera sends the people\n"
        "                      it sees, with the same ids: a person keeps an id while any\n"
        "                      camera sees it\n"
        "  --first-id N        the first person id (default 1); ids count up from it\n"
        "  --noise F           scale of depth and infrared noise and of random dropouts\n"
        "                      (default 1; 0 gives exact depths, rounded to millimetres)\n"
        "  --fov H,V           the camera's fields of view, degrees wide and high (default 90\n"
        "                      wide with square pixels, 73.7 high at 4:3); served to clients and\n"
        "                      written into recordings\n"
        "  --truth FILE        writes the ground truth as CSV: per frame and person\n"
        "                      frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction\n"
        "                      (room millimetres and degrees; id 0 while out of view, a new id\n"
        "                      after every return into view); with several cameras one more\n"
        "                      column per camera, inView1,inView2,...: whether that camera\n"
        "                      sees the person\n"
        "  --no-people-records sends (serve) or stores (record) no people records: only depth\n"
        "                      and infrared; --truth is still written\n"
        "  --LocationX V, --LocationY V, --LocationZ V   camera position, mm (0, 100, 2500)\n"
        "  --AngleX V, --AngleY V, --AngleZ V, --AngleD V   camera angles, degrees (60, 0, 0, 0)\n"
        "Options take their value after a space or an equals sign (--seed=7).\n"
        "\n"
        "The room: x from -3000 to 3000, y from 0 to 8000, z (up) from 0 to 3000 mm; a table,\n"
        "a cabinet, a bench and a pillar; a door in the wall at x = 3000.\n"
        "\n"
        "Configuration values that make a sensor see this room where it is (SENSOR_nnn):\n";
    text += SensorConfigText(line);
    // The index counts from 0 and the printed number from 1: index 1 is headed "camera 2
    // (SENSOR_002)".
    for (std::size_t camera = 1; camera <= line.scene.cameras.size(); ++camera) {
        char heading[64];
        std::snprintf(heading, sizeof heading, "and for camera %zu (SENSOR_%03zu):\n", camera + 1,
                      camera + 1);
        text += heading;
        text += SensorConfigText(line, camera);
    }
    // Read as pixels per millimetre, 0.03 turns the room's 8000 mm of y into 240 pixels, and x
    // from -3000 to 3000 into -90 to 90, which the shift of 160 moves to 70 to 250, centred in
    // 320. These numbers are fixed and must follow any change of the room's size.
    text += "and for the map of the whole room in 320 x 240 pixels (VIEW_001):\n"
            "    \"MapZoom\": 0.03, \"MapShiftX\": 160, \"MapShiftY\": 0\n";
    return text;
}
