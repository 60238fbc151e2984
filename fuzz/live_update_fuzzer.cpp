// Fuzz target: live configuration updates (ApplyUpdate), a few in a row, each followed by the
// load that the command processor runs after it.
//
// Properties checked besides the sanitizers:
// - an update that is not refused leaves a document that applies;
// - a refused update leaves the document exactly as it was;
// - what the updates leave saves, loads and saves again to the same text.
#include "config/config.h"
#include "config/live_update.h"
#include "fuzz/fuzz_support.h"

// More updates than this in one input add little and slow the run down.
static constexpr std::size_t MaxUpdates = 8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzApplication fuzz;
    ResetFuzzApplication(fuzz);
    Application& app = fuzz.app;
    const std::vector<std::string_view> updates = SplitLines(AsText(data, size));
    for (std::size_t i = 0; i < updates.size() && i < MaxUpdates; ++i) {
        const std::string before = ConfigText(app.settings.config, -1);
        const UpdateResult result = ApplyUpdate(app, updates[i]);
        if (result == UpdateResult::Refused) {
            FuzzCheck(ConfigText(app.settings.config, -1) == before,
                      "a refused update leaves the document as it was");
            continue;
        }
        std::string error;
        FuzzCheck(ApplyConfig(app, &error), "the document applies after an accepted update");
    }
    CheckConfigRoundTrip(app);
    return 0;
}
