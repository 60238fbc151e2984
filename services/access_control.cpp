// The access token on the main thread's side: keeping it hashed in the configuration, and
// whether the request being answered may read or change the configuration.
#include "services/access_control.h"

#include "config/config.h"
#include "web/access_token.h"

bool SecureAccessToken(Application& app) {
    const std::string stored = ConfigGetText(app.config, "CONFIG", "AccessToken", "");
    if (stored.empty() || IsHashedAccessToken(stored)) {
        return false;
    }
    const std::optional<std::string> hashed = HashAccessToken(stored);
    if (!hashed) {
        return false;
    }
    ConfigSetText(app.config, "CONFIG", "AccessToken", *hashed);
    app.AccessToken = *hashed;
    return true;
}

bool ConfigurationAllowed(const Application& app, bool authorized) {
    return app.AccessToken.empty() || authorized;
}
