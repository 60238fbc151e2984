// Fuzz target: the status query's sections and embedded commands (BuildStatusText) against the
// sandboxed application of fuzz_support.h.
//
// Properties checked besides the sanitizers:
// - every answer is valid JSON: a status object, or the configuration document for a get;
// - an empty query answers the head alone (time stamp and frame);
// - the configuration file the embedded commands save always loads and validates.
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "services/status_query.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query = AsText(data, size);
    if (!IsSandboxedText(query)) {
        return -1;
    }
    static FuzzApplication fuzz;
    ResetFuzzApplication(fuzz);
    const std::optional<std::string> answer = BuildStatusText(fuzz.app, query);
    FuzzCheck(!query.empty() || answer, "an empty query is answered");
    if (answer) {
        const nlohmann::json parsed = nlohmann::json::parse(*answer, nullptr, false);
        FuzzCheck(parsed.is_object(), "the answer is a JSON object");
        FuzzCheck(!query.empty() || (parsed.size() == 2 && parsed.contains("timestamp") &&
                                     parsed.contains("frame")),
                  "an empty query answers the head alone");
        if (answer->starts_with("{\"timestamp\": ")) {
            FuzzCheck(parsed.contains("timestamp") && parsed.contains("frame"),
                      "a status answer starts with its head");
        }
    }
    ConfigDocument saved;
    std::string error;
    if (LoadConfigFile(saved, fuzz.app.settings.configPath, &error)) {
        FuzzCheck(ValidateConfig(saved, &error), "the saved configuration validates");
    }
    return 0;
}
