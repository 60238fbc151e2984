// Command messages: read and save the configuration, change it, restart and pause the cameras.
#include "services/commands.h"

#include "config/config.h"
#include "config/live_update.h"
#include "sensors/sensor_manager.h"
#include "services/access_control.h"
#include "web/client_table.h"
#include "web/deferred_replies.h"

#include <cstdio>

// Forms whose prefix ends in a space need a real one: "^" does not stand for it there.
static constexpr std::string_view SystemPrefix = "system ";
static constexpr std::string_view DetectAnglesPrefix = "detect_angles ";

// One leading space or "^" is not part of the command.
static std::string_view SkipLeadingSeparator(std::string_view text) {
    if (!text.empty() && (text[0] == ' ' || text[0] == '^')) {
        text.remove_prefix(1);
    }
    return text;
}

CommandForm CommandFormOf(std::string_view text) {
    text = SkipLeadingSeparator(text);
    if (text.empty() || text.starts_with("get")) {
        return CommandForm::Get;
    }
    if (text.starts_with("reset")) {
        return CommandForm::Reset;
    }
    if (text.starts_with("set") || text.starts_with("add") || text.starts_with("del")) {
        return CommandForm::Update;
    }
    if (text.starts_with(SystemPrefix)) {
        return CommandForm::System;
    }
    if (text.starts_with("pause")) {
        return CommandForm::Pause;
    }
    if (text.starts_with(DetectAnglesPrefix)) {
        return CommandForm::DetectAngles;
    }
    return CommandForm::Unknown;
}

bool PauseRequested(std::string_view text) {
    text = SkipLeadingSeparator(text);
    // "pause" and one separator of any kind; the number starts at the seventh character.
    constexpr std::size_t numberStart = 6;
    return text.size() > numberStart && LeadingInteger(text.substr(numberStart)) > 0;
}

static void RestartSensors(Application& app) {
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    // The cameras of a rebuilt sensor array are open now; the main cycle must not open them again.
    app.runtime.loader.sensorsRebuilt = false;
}

static std::string RunUpdate(Application& app, std::string_view text) {
    const UpdateResult result = ApplyUpdate(app, text);
    if (result == UpdateResult::Refused) {
        return std::string(ReplyInvalid);
    }
    // A token set by a command is saved as its salted hash, never as given.
    SecureAccessToken(app.settings);
    const bool restart = result == UpdateResult::Restart;
    if (restart) {
        printf("restart\n");
        CloseSensors(app.model.sensors);
    }
    std::string error;
    const bool applied = ApplyConfig(app, &error);
    // A changed sensor count replaced the sensor records: their cameras are closed here.
    CloseReplacedSensors(app.model.replacedSensors);
    if (!applied) {
        // The update was checked against the loader, so only a bug gets here; the file stays as
        // it was and the next cycle reads it again.
        printf("\nERROR: the configuration cannot be applied: %s\n", error.c_str());
    }
    const bool saved = applied && SaveConfig(app, app.settings.configPath);
    if (app.runtime.clients != nullptr) {
        // A changed token is in force before the reply can reach the client.
        PublishAccessToken(*app.runtime.clients, app.settings.AccessToken);
    }
    if (restart) {
        RestartSensors(app);
    }
    if (!applied) {
        return std::string(ReplyInvalid);
    }
    return std::string(saved ? ReplyOk : ReplySaveFailed);
}

static void PauseReplay(Application& app, bool pause) {
    for (auto& sensor : app.model.sensors) {
        if (!sensor->IsLive) {
            sensor->tofCamera.PauseEmulationTof(pause);
        }
    }
}

// There is no angle estimator: the angles reported are 0. They go into the document under
// TOF_nnn (not the camera's own section) and are neither applied nor saved here.
static std::optional<std::string> DetectAngles(Application& app, std::string_view text) {
    const std::int64_t index = LeadingInteger(text.substr(DetectAnglesPrefix.size()));
    if (index < 0 || index >= app.settings.SensorCount ||
        index >= std::int64_t(app.model.sensors.size())) {
        return std::string(ReplyInvalid);
    }
    if (!app.model.sensors[index]->IsLive) {
        return std::nullopt;
    }
    const float angles[3] = {0, 0, 0};
    printf("msg:%.*s, sensor: %d X%f Y%f Z%f", static_cast<int>(text.size()), text.data(),
           static_cast<int>(index), angles[0], angles[1], angles[2]);
    const char* keys[3] = {"AngleX", "AngleY", "AngleZ"};
    for (int axis = 0; axis < 3; ++axis) {
        char update[96];
        snprintf(update, sizeof update, "setf TOF_%03d %s %f", static_cast<int>(index) + 1,
                 keys[axis], angles[axis]);
        ApplyUpdate(app, update);
    }
    return std::string(ReplyOk);
}

std::optional<std::string> ProcessCommand(Application& app, std::string_view text) {
    const CommandForm form = CommandFormOf(text);
    text = SkipLeadingSeparator(text);
    switch (form) {
    case CommandForm::Get:
        // Saved first, so the file and the answer agree; a failed save is on the console.
        SaveConfig(app, app.settings.configPath);
        // A set token is left out; an empty one is no secret, and the reply stays the file.
        return app.settings.AccessToken.empty()
                   ? ConfigText(app.settings.config, -1)
                   : ConfigTextWithoutKey(app.settings.config, "CONFIG", "AccessToken", -1);
    case CommandForm::Reset:
        CloseSensors(app.model.sensors);
        RestartSensors(app);
        return std::string(ReplyOk);
    case CommandForm::Update:
        return RunUpdate(app, text);
    case CommandForm::System:
        return std::string(ReplyOk);
    case CommandForm::Pause:
        PauseReplay(app, PauseRequested(text));
        return std::string(ReplyOk);
    case CommandForm::DetectAngles:
        return DetectAngles(app, text);
    case CommandForm::Unknown:
        break;
    }
    return std::string(ReplyInvalid);
}

std::optional<std::string> AnswerConfigCommand(Application& app, std::string_view text,
                                               bool authorized) {
    // The server thread refuses requests without the token already; this holds when the token
    // was set between their arrival and now.
    if (!ConfigurationAllowed(app.settings, authorized)) {
        return std::string(ReplyTokenRequired);
    }
    return ProcessCommand(app, text);
}
