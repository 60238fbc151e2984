// The access token on the main thread's side: keeping it hashed in the configuration, and
// whether the request being answered may read or change the configuration.
#include "services/access_control.h"

#include "config/config.h"
#include "web/access_token.h"

bool SecureAccessToken(Settings& settings) {
    const std::string stored = ConfigGetText(settings.config, "CONFIG", "AccessToken", "");
    if (stored.empty() || IsHashedAccessToken(stored)) {
        return false;
    }
    const std::optional<std::string> hashed = HashAccessToken(stored);
    if (!hashed) {
        return false;
    }
    ConfigSetText(settings.config, "CONFIG", "AccessToken", *hashed);
    settings.AccessToken = *hashed;
    return true;
}

bool ConfigurationAllowed(const Settings& settings, bool authorized) {
    return settings.AccessToken.empty() || authorized;
}
