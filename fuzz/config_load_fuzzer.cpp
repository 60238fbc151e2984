// Fuzz target: a configuration file's bytes, parsed (ParseConfigText) and applied (ApplyConfig)
// to a fresh application, as at start and on every main cycle.
//
// Properties checked besides the sanitizers:
// - a document that applies once applies again (the next cycle) without change;
// - what was applied saves, loads and saves again to the same text.
#include "config/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Application app;
    app.settings.configDir = ScratchFolder();
    std::string error;
    if (!ParseConfigText(app.settings.config, AsText(data, size), &error)) {
        return 0;
    }
    if (!ApplyConfig(app, &error)) {
        return 0;
    }
    const std::string applied = ConfigText(app.settings.config, -1);
    FuzzCheck(ApplyConfig(app, &error), "an applied document applies again");
    FuzzCheck(ConfigText(app.settings.config, -1) == applied, "applying again changes nothing");
    CheckConfigRoundTrip(app);
    return 0;
}
