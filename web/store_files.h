// The "/store/" route: small text files under the web root that clients replace and read back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A folder of the store holds at most this many files; a write that would add one more is
// refused (replacing a file that exists is always allowed). Each file is at most one request
// head long, so the store stays a few megabytes.
inline constexpr std::size_t MaxStoreFiles = 256;

// The whole reply to a "/store/" request. A query replaces the file with its text: written to
// a temporary file beside it and renamed over it, so a failed write (a full disk) leaves the
// old file, or none, and answers "507 Insufficient Storage" with an "ERROR: " text. Then the
// file is read back (at most one request head) as the body of a 200 reply; a path that is
// refused or a file that cannot be read gives the body " ".
std::string StoreReply(const std::string& webRoot, std::string_view path, std::string_view query);
