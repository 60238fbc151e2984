// The "/pictures" WebSocket: subscriptions and picture messages.
#include "web/picture_feed.h"

#include "web/client_table.h"
#include "web/request_parser.h"
#include "web/websocket.h"

#include <algorithm>
#include <climits>
#include <mutex>

// Turns the text a client sends into a list of picture names kept in its slot, and fans each new
// JPEG out to the slots that list its name. A name is accepted only if the stream route would
// answer it, so both follow the same route table. TakeSubscription replaces the slot's list and
// the sending side reads it, each under that slot's lock. No more than one slot is locked at a
// time.
std::optional<std::string_view> PictureNameOfPath(std::string_view path) {
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    for (const std::string_view ending : {".mjpeg", ".jpeg"}) {
        // The extra 1 is the leading slash, so "/.jpeg" (6 characters against 5 + 1) gives no name
        // instead of an empty one.
        if (path.size() > ending.size() + 1 && path.ends_with(ending)) {
            return path.substr(1, path.size() - 1 - ending.size());
        }
    }
    return std::nullopt;
}

// A name is one of the pictures a stream route serves: the same check as for the route itself.
static bool IsServedPictureName(const RouteTable& routes, std::string_view name, int sensorCount) {
    if (name.empty() || name.size() > MaxPictureNameLength ||
        name.find_first_of("/.?") != std::string_view::npos) {
        return false;
    }
    std::string path = "/";
    path += name;
    path += ".mjpeg";
    // A negative count becomes INT_MAX, which every camera number the pattern match accepts stays
    // below.
    return IsAnsweredPath(routes, Route::Stream, path, sensorCount < 0 ? INT_MAX : sensorCount);
}

Subscription ReadSubscription(const RouteTable& routes, std::string_view text, int sensorCount) {
    Subscription subscription;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further separator the name runs to the end of the text, and start then lands
        // past it, which ends the loop.
        const std::size_t end = std::min(text.find_first_of(" ,", start), text.size());
        const std::string_view name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty()) {
            continue;
        }
        if (!IsServedPictureName(routes, name, sensorCount)) {
            // One bad name refuses the whole message, so the names accepted before it are dropped.
            subscription.names.clear();
            subscription.error = "ERROR: Unknown picture: ";
            // Only the start of a long name is repeated back.
            subscription.error += name.substr(0, 64);
            subscription.error += ".";
            return subscription;
        }
        if (std::find(subscription.names.begin(), subscription.names.end(), name) ==
            subscription.names.end()) {
            subscription.names.emplace_back(name);
        }
    }
    return subscription;
}

std::string SubscribedReply(const std::vector<std::string>& names) {
    std::string reply = "Subscribed:";
    for (const std::string& name : names) {
        reply += ' ';
        reply += name;
    }
    return reply;
}

std::string EncodePictureMessage(std::string_view name, std::span<const std::uint8_t> jpeg) {
    // The 1 is the length byte: "tof1_ir" with 117 JPEG bytes makes 1 + 7 + 117 = 125. The name
    // must not exceed MaxPictureNameLength, or the cast below would cut its length.
    const std::size_t length = 1 + name.size() + jpeg.size();
    std::string frame = EncodeFrameHeader(FrameKind::Binary, length);
    frame.reserve(frame.size() + length);
    frame += static_cast<char>(name.size());
    frame += name;
    frame.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    return frame;
}

std::string TakeSubscription(const RouteTable& routes, ClientSlot& slot, std::string_view text,
                             int sensorCount) {
    Subscription subscription = ReadSubscription(routes, text, sensorCount);
    if (!subscription.error.empty()) {
        return subscription.error;
    }
    // Built before the names are moved out, and outside the lock, which then covers only the
    // replacement of the list.
    std::string reply = SubscribedReply(subscription.names);
    std::lock_guard guard(slot.lock);
    slot.pictureNames = std::move(subscription.names);
    return reply;
}

// Under the slot's lock: an open "/pictures" WebSocket subscribed to the name.
static bool SubscribesLocked(const ClientSlot& slot, std::string_view name) {
    return slot.socket != NoSocket && slot.state == SlotState::WebSocket &&
           !slot.shutdownWhenSent &&
           std::find(slot.pictureNames.begin(), slot.pictureNames.end(), name) !=
               slot.pictureNames.end();
}

bool HasPictureSubscriber(ClientTable& table, std::string_view name) {
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        std::lock_guard guard(slot.lock);
        if (SubscribesLocked(slot, name)) {
            return true;
        }
    }
    return false;
}

bool SendPictureMessages(ClientTable& table, std::string_view name,
                         std::span<const std::uint8_t> jpeg, Wake wake) {
    // A longer name does not fit the length byte; no subscription can hold one either.
    if (name.size() > MaxPictureNameLength) {
        return false;
    }
    SharedBytes message;
    bool queued = false;
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        {
            std::lock_guard guard(slot.lock);
            if (!SubscribesLocked(slot, name)) {
                continue;
            }
        }
        if (!message) {
            // Built outside every lock, once for all subscribers.
            message = MakeBytes(EncodePictureMessage(name, jpeg));
        }
        std::lock_guard guard(slot.lock);
        // Checked again because the lock was released while the message was built: the client may
        // have left or changed its subscription meanwhile.
        if (SubscribesLocked(slot, name)) {
            QueueNamedPictureLocked(slot, name, message);
            queued = true;
        }
    }
    // One wake after the loop covers every slot queued above.
    if (queued && wake == Wake::Now) {
        WakeServer(table);
    }
    return queued;
}
