// The access token on the main thread's side: keeping it hashed in the configuration, and
// whether the request being answered may read or change the configuration.
#pragma once

#include "records/application.h"

#include <string_view>

// The reply to a configuration command or "[config" section that lacks the token.
inline constexpr std::string_view ReplyTokenRequired = "ERROR: Access token required.";

// Replaces a token written by hand in app.config (and app.AccessToken) with its salted hash.
// True when it did, so that the caller saves the file and the clear text leaves the disk.
bool SecureAccessToken(Settings& settings);

// Whether a request or message may read or change the configuration: no token is set, or it
// presented the token (authorized).
bool ConfigurationAllowed(const Settings& settings, bool authorized);
