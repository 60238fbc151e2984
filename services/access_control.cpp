// The access token on the main thread's side: keeping it hashed in the configuration, and
// whether the request being answered may read or change the configuration.
#include "services/access_control.h"

#include "config/config.h"
#include "web/access_token.h"

bool SecureAccessToken(Application& app) {
    const std::string stored = ConfigGetText(app.settings.config, "CONFIG", "AccessToken", "");
    if (stored.empty() || IsHashedAccessToken(stored)) {
        return false;
    }
    const std::optional<std::string> hashed = HashAccessToken(stored);
    if (!hashed) {
        return false;
    }
    ConfigSetText(app.settings.config, "CONFIG", "AccessToken", *hashed);
    app.settings.AccessToken = *hashed;
    return true;
}

bool ConfigurationAllowed(const Application& app, bool authorized) {
    return app.settings.AccessToken.empty() || authorized;
}
