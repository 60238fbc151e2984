// The service's output of the frame pipeline: the web clients' pictures and status answers, and
// the events output's events.
#include "app/client_output.h"

#include "analysis/steering_view.h"
#include "jpeg/jpeg_writer.h"
#include "services/event_output.h"
#include "services/status_query.h"
#include "web/client_table.h"
#include "web/deferred_replies.h"
#include "web/picture_feed.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

// The picture's JPEG of this run: encoded now, unless an earlier path of the same picture had it
// encoded in this run already. Null when encoding fails.
EncodedPicture* EncodeOnce(Application& app, std::string_view name, const RgbImage& picture) {
    std::vector<EncodedPicture>& list = app.runtime.encodedPictures.pictures;
    auto entry = std::find_if(list.begin(), list.end(),
                              [name](const EncodedPicture& e) { return e.name == name; });
    if (entry == list.end()) {
        list.push_back(EncodedPicture{std::string(name), -1, {}, false});
        entry = list.end() - 1;
    }
    if (entry->cycle == app.runtime.cycleCount) {
        return &*entry;
    }
    entry->cycle = -1;
    entry->fedToSubscribers = false;
    // Encoded in memory and queued from there: no picture goes through a file, so a full disk
    // or a slow one never stands between a finished picture and its clients.
    if (!EncodeJpeg(picture.pixels, picture.width, picture.height,
                    SteeringView(app.model.views).JpegQuality, entry->jpeg)) {
        return nullptr;
    }
    entry->cycle = app.runtime.cycleCount;
    return &*entry;
}

// Serves the path's waiting clients and, once per run, the picture's "/pictures" subscribers.
void ServeToClients(Application& app, const std::string& path, const RgbImage& picture,
                    const std::string&, ReplyKind kind) {
    if (app.runtime.clients == nullptr) {
        return;
    }
    const std::optional<std::string_view> name = PictureNameOfPath(path);
    if (!name) {
        return;
    }
    const bool pathWaits = HasWaitingClient(*app.runtime.clients, path);
    const bool feedWaits = HasPictureSubscriber(*app.runtime.clients, *name);
    if (!pathWaits && !feedWaits) {
        return;
    }
    // Timed for "/metrics": encoding (once per run) and queueing, for every path served.
    const auto start = std::chrono::steady_clock::now();
    // Queued without waking the server thread: the run's end wakes it once for every picture.
    bool queued = false;
    if (EncodedPicture* encoded = EncodeOnce(app, *name, picture); encoded != nullptr) {
        if (pathWaits && kind == ReplyKind::Single) {
            queued |= SendJpegBytes(*app.runtime.clients, path, encoded->jpeg, Wake::Later);
        } else if (pathWaits) {
            queued |= SendMjpegBytes(*app.runtime.clients, path, encoded->jpeg, Wake::Later);
        }
        if (feedWaits && !encoded->fedToSubscribers) {
            queued |= SendPictureMessages(*app.runtime.clients, *name, encoded->jpeg, Wake::Later);
            encoded->fedToSubscribers = true;
        }
    }
    app.runtime.clientsWakeDue |= queued;
    app.runtime.jpegSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    app.runtime.jpegCount += 1;
}

// Wakes the server thread once for the pictures queued in the run.
void WakeForRun(Application& app) {
    if (app.runtime.clientsWakeDue && app.runtime.clients != nullptr) {
        WakeServer(*app.runtime.clients);
    }
    app.runtime.clientsWakeDue = false;
}

void AnswerStatusRequests(Application& app) {
    if (app.runtime.clients != nullptr) {
        // Each query gets its own answer; public status also reaches the silent listeners.
        DeliverReplies(*app.runtime.clients, "/json", [&app](const WebRequest& request) {
            return AnswerStatusRequest(app, request);
        });
    }
}

// Queues the run's entries, exits and trigger changes for the events output.
void QueueRunEvents(Application& app, const std::vector<ZoneCrossing>& crossings,
                    std::int64_t utcMillis) {
    if (app.runtime.events == nullptr) {
        return;
    }
    for (const ZoneCrossing& crossing : crossings) {
        OutputEvent event;
        event.kind = crossing.entry ? EventKind::Entry : EventKind::Exit;
        event.utcMillis = utcMillis;
        event.cycle = app.runtime.cycleCount;
        event.zone = crossing.zone;
        event.name = app.model.zones[static_cast<std::size_t>(crossing.zone)].Zone;
        event.personId = crossing.personId;
        event.dwellMillis = crossing.dwellMillis;
        EnqueueEvent(*app.runtime.events, std::move(event));
    }
    for (std::size_t m = 0; m < app.model.zones.size(); ++m) {
        const Zone& zone = app.model.zones[m];
        if (!zone.Enabled || zone.triggerCycle != app.runtime.cycleCount) {
            continue;
        }
        OutputEvent event;
        event.kind = EventKind::Trigger;
        event.utcMillis = utcMillis;
        event.cycle = app.runtime.cycleCount;
        event.zone = static_cast<std::int32_t>(m);
        event.name = zone.Zone;
        event.triggered = zone.triggered;
        EnqueueEvent(*app.runtime.events, std::move(event));
    }
}

// True when a client waits on the path, or a "/pictures" WebSocket on its picture; a sensor whose
// camera has not delivered yet is drawn only then.
bool ClientWaits(const Application& app, std::string_view path) {
    if (app.runtime.clients == nullptr) {
        return false;
    }
    if (HasWaitingClient(*app.runtime.clients, path)) {
        return true;
    }
    const std::optional<std::string_view> name = PictureNameOfPath(path);
    return name && HasPictureSubscriber(*app.runtime.clients, *name);
}

} // namespace

PipelineOutput ClientOutput() {
    return {ServeToClients, AnswerStatusRequests, ClientWaits, QueueRunEvents, WakeForRun};
}
