// Shared pieces of the fuzz targets: a scratch folder, an application that cannot reach the
// network, and the checks that end a run when a property does not hold.
#pragma once

#include "records/application.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Ends the run with a message when a property of the code under test does not hold; libFuzzer
// then keeps the input as a crash.
void FuzzCheck(bool holds, const char* what);

// A folder of this process (in /dev/shm when there is one, so that saving the configuration does
// not wait for a disk), created at the first call and removed at exit. Ends with "/".
const std::string& ScratchFolder();

// The input as text, and split into pieces at every line feed (the line feeds dropped).
std::string_view AsText(const std::uint8_t* data, std::size_t size);
std::vector<std::string_view> SplitLines(std::string_view text);

// An application for the commands and the status query: its cameras are replay cameras on
// small capture files in the scratch folder, or live cameras on 127.0.0.1 port 1, which refuses
// at once; its configuration is saved in the scratch folder. Whatever the inputs set, the fuzz
// programs connect to loopback addresses only (other connections are refused) and look up no
// names, so no input reaches the network.
struct FuzzApplication {
    Application app;
};

// Puts the application back to the same starting state: configuration (arrays rebuilt when an
// input changed a count), cameras closed, playback lists, people, zone statistics, counters.
void ResetFuzzApplication(FuzzApplication& fuzz);
// False for texts that name the drill host: the drill fetch resolves names inside libcurl,
// out of the guard's reach.
bool IsSandboxedText(std::string_view text);

// Checks that the configuration the application holds survives a save and a load: its text
// parses, validates and applies to a fresh application, and saving that gives the same text.
void CheckConfigRoundTrip(Application& app);
