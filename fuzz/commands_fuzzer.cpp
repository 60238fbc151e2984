// Fuzz target: command messages (ProcessCommand), a few in a row, against an application whose
// cameras and configuration file stay inside the sandbox of fuzz_support.h.
//
// Properties checked besides the sanitizers:
// - the reply is one of the fixed texts, the configuration document for a get, or none only for
//   detect_angles;
// - the configuration file on disk always loads and validates;
// - what the commands leave saves, loads and saves again to the same text.
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "services/commands.h"

#include <nlohmann/json.hpp>

static constexpr std::size_t MaxCommands = 8;

static void CheckReply(CommandForm form, const std::optional<std::string>& reply) {
    if (form == CommandForm::DetectAngles && !reply) {
        return;
    }
    FuzzCheck(reply.has_value(), "every command but detect_angles has a reply");
    if (form == CommandForm::Get) {
        const nlohmann::json document = nlohmann::json::parse(*reply, nullptr, false);
        FuzzCheck(document.is_object(), "a get answers with the configuration as a JSON object");
        return;
    }
    FuzzCheck(*reply == ReplyOk || *reply == ReplyInvalid || *reply == ReplySaveFailed,
              "a reply is one of the fixed texts");
}

static void CheckFileLoads(const Application& app) {
    ConfigDocument document;
    std::string error;
    if (!LoadConfigFile(document, app.settings.configPath, &error)) {
        // Nothing has saved it yet in this run.
        FuzzCheck(error.starts_with("cannot open"), "the configuration file parses");
        return;
    }
    FuzzCheck(ValidateConfig(document, &error), "the configuration file validates");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = AsText(data, size);
    if (!IsSandboxedText(text)) {
        return -1;
    }
    static FuzzApplication fuzz;
    ResetFuzzApplication(fuzz);
    Application& app = fuzz.app;
    const std::vector<std::string_view> commands = SplitLines(text);
    for (std::size_t i = 0; i < commands.size() && i < MaxCommands; ++i) {
        const CommandForm form = CommandFormOf(commands[i]);
        CheckReply(form, ProcessCommand(app, commands[i]));
        CheckFileLoads(app);
    }
    CheckConfigRoundTrip(app);
    return 0;
}
