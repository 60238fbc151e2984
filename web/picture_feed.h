// The "/pictures" WebSocket: a client subscribes to any set of pictures by name and receives
// each new JPEG of them as one binary message tagged with the picture's name (docs/pictures.md).
#pragma once

#include "web/deferred_replies.h"
#include "web/request_parser.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ClientSlot;
struct ClientTable;

inline constexpr std::string_view PictureFeedPath = "/pictures";
// A picture name is written in one byte ahead of it in each picture message.
inline constexpr std::size_t MaxPictureNameLength = 255;

// The picture name of a single-picture or stream path: "/tof1_ir.jpeg" and "/tof1_ir.mjpeg"
// are both "tof1_ir"; none for other paths.
std::optional<std::string_view> PictureNameOfPath(std::string_view path);

// A subscription message read: the names in the order first given, duplicates once; or the
// reason it is refused.
struct Subscription {
    std::vector<std::string> names;
    std::string error; // empty when the subscription is taken
};
// The text of a subscription message: picture names separated by spaces or commas (none: no
// pictures). Every name must be one the stream routes serve with sensorCount cameras
// ("tof_map", "tof<n>_ir", "_x", "_y", "_z" for cameras 1 to sensorCount); below 0 (the count
// not published yet) any camera number is taken.
Subscription ReadSubscription(const RouteTable& routes, std::string_view text, int sensorCount);
// The reply to a subscription message that was taken: "Subscribed: " and the names, separated
// by spaces ("Subscribed: " alone for none).
std::string SubscribedReply(const std::vector<std::string>& names);

// One picture message as a whole WebSocket frame: a binary frame whose payload is the name's
// length in one byte, the name, then the JPEG bytes.
std::string EncodePictureMessage(std::string_view name, std::span<const std::uint8_t> jpeg);

// Server thread: takes a subscription message of the WebSocket in the slot; a refused one leaves
// the subscription as it was. Returns the reply text.
std::string TakeSubscription(const RouteTable& routes, ClientSlot& slot, std::string_view text,
                             int sensorCount);

// Whether a "/pictures" WebSocket subscribes to the picture of that name.
bool HasPictureSubscriber(ClientTable& table, std::string_view name);
// Queues the picture as a message for every "/pictures" WebSocket subscribed to its name, in
// place of an unsent older one of the name; the message is built once and shared. True when
// something was queued; with Wake::Later the caller wakes the server thread for it.
bool SendPictureMessages(ClientTable& table, std::string_view name,
                         std::span<const std::uint8_t> jpeg, Wake wake = Wake::Now);
