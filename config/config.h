// Loading, reading, applying and saving the configuration document.
#pragma once

#include "records/application.h"
#include "records/config_document.h"

#include <cstdint>
#include <string>
#include <string_view>

// Upper bounds of the counts; a larger count is a configuration error.
constexpr int MaxViewCount = 1000;
constexpr int MaxSensorCount = 64;
constexpr int MaxZoneCount = 10000;

// The RGB pixels that the first view's pictures may take together: the x, y and z pictures of a
// sensor (3 bytes a pixel each) and the map. 128 MiB holds three 3840 x 2160 pictures and a
// 4096 x 4096 map; a picture of 65535 x 65535 alone would need 12.9 GB.
constexpr std::uint64_t PictureMemoryBudget = std::uint64_t{128} << 20;

// Bytes of the x, y and z pictures together, and of the map; 0 for a side outside 1..65535,
// which is never drawn.
std::uint64_t ViewPicturesBytes(std::int32_t width, std::int32_t height);
std::uint64_t MapPictureBytes(std::int32_t width, std::int32_t height);

// Which of the first view's pictures fit the budget: the x, y and z pictures first, then the
// map in what is left.
struct PicturePlan {
    bool viewPictures = true;
    bool map = true;
    std::uint64_t bytes = 0; // what the pictures drawn take
    std::uint64_t asked = 0; // what all of them would take
};
PicturePlan PlanPictures(std::int32_t width, std::int32_t height, std::int32_t mapWidth,
                         std::int32_t mapHeight);
PicturePlan PlanPictures(const View& view);
// What all pictures of the document's first view (VIEW_001) would take; missing keys count
// with their defaults.
std::uint64_t DocumentPictureBytes(const ConfigDocument& document);

// Section names: an upper-case prefix and a number from 1, at least three digits ("ZONE_001").
std::string SectionName(std::string_view prefix, int number);

// Reads and parses the file into a fresh document. On failure the document is left as it was,
// false is returned and error (when given) says what is wrong.
bool LoadConfigFile(ConfigDocument& document, const std::string& path,
                    std::string* error = nullptr);
// The same, but an unchanged file (same inode, size and times) is not read again: the document
// stays as it is, with what commands changed in memory since, and read (when given) is set to
// false. A copy of a large document every cycle would cost more than the cycle's work.
bool LoadConfigFileCached(ConfigDocument& document, const std::string& path,
                          std::string* error = nullptr, bool* read = nullptr);
// Makes the next cached load read the file again.
void ForgetConfigFile(ConfigDocument& document);
// Parses a text the same way (used for files and tests).
bool ParseConfigText(ConfigDocument& document, std::string_view text, std::string* error = nullptr);

// Typed reads: a missing or null key is added with the default, stored with the getter's type.
float ConfigGetFloat(ConfigDocument& document, std::string_view section, std::string_view key,
                     float fallback);
std::int32_t ConfigGetInt(ConfigDocument& document, std::string_view section, std::string_view key,
                          std::int32_t fallback);
bool ConfigGetBool(ConfigDocument& document, std::string_view section, std::string_view key,
                   bool fallback);
std::string ConfigGetText(ConfigDocument& document, std::string_view section, std::string_view key,
                          std::string_view fallback);

// Typed writes; the section and the key are created when missing. Floats are rounded down to
// hundredths.
void ConfigSetInt(ConfigDocument& document, std::string_view section, std::string_view key,
                  std::int32_t value);
void ConfigSetFloat(ConfigDocument& document, std::string_view section, std::string_view key,
                    float value);
void ConfigSetBool(ConfigDocument& document, std::string_view section, std::string_view key,
                   bool value);
void ConfigSetText(ConfigDocument& document, std::string_view section, std::string_view key,
                   std::string_view value);
float RoundDownToHundredths(float value);

// Removes section prefix_n and moves the later ones down by one number.
void RemoveNumberedSection(ConfigDocument& document, std::string_view prefix, int n, int count);

// Checks that the document can be applied (types, ranges); error says what is wrong.
bool ValidateConfig(ConfigDocument& document, std::string* error);
// Applies app.config to the application; rebuilds an array only when its count changes.
// Returns false (and changes nothing) when the document cannot be applied. Only records change:
// a rebuilt sensor array moves the old sensors to app.replacedSensors, whose cameras the caller
// closes (CloseReplacedSensors in sensors/), and sets app.sensorsRebuilt after start.
bool ApplyConfig(Application& app, std::string* error = nullptr);
// Gives sensors made after start the no-data frames and lastFrameNumber -1.
void PrepareSensor(Sensor& sensor);

// Reads CONFIG, the views and the sensors again from app.config, which was applied before and
// is unchanged: settings the running service changed in its records go back to what the
// document says (a sensor whose camera failed to open is disabled until then). The zones, which
// may be thousands and which nothing changes at run time, are not read again.
void ReapplySettings(Application& app);

// Copies the application's settings into app.config and writes it to path, atomically.
bool SaveConfig(Application& app, const std::string& path);
bool WriteConfigFile(const ConfigDocument& document, const std::string& path);

// The document as JSON text: indent < 0 compact, else pretty with that indent and one line end.
std::string ConfigText(const ConfigDocument& document, int indent);
// The same without section.key, for texts that must not carry a secret.
std::string ConfigTextWithoutKey(const ConfigDocument& document, std::string_view section,
                                 std::string_view key, int indent);
// The value of one top-level member as compact JSON text ("null" when missing).
std::string ConfigSectionText(const ConfigDocument& document, std::string_view section);
