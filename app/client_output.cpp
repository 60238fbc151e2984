// The service's output of the frame pipeline: the web clients' pictures and status answers, and
// the events output's events.
#include "app/client_output.h"

#include "analysis/steering_view.h"
#include "jpeg/jpeg_writer.h"
#include "services/event_output.h"
#include "services/status_query.h"
#include "web/deferred_replies.h"

namespace {

void ServeToClients(Application& app, const std::string& path, const RgbImage& picture,
                    const std::string&, ReplyKind kind) {
    if (app.runtime.clients == nullptr || !HasWaitingClient(*app.runtime.clients, path)) {
        return;
    }
    // Encoded in memory and queued from there: no picture goes through a file, so a full disk
    // or a slow one never stands between a finished picture and its clients.
    if (!EncodeJpeg(picture.pixels, picture.width, picture.height,
                    SteeringView(app.model.views).JpegQuality, app.runtime.jpegBytes)) {
        return;
    }
    if (kind == ReplyKind::Single) {
        SendJpegBytes(*app.runtime.clients, path, app.runtime.jpegBytes);
    } else {
        SendMjpegBytes(*app.runtime.clients, path, app.runtime.jpegBytes);
    }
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

// True when a client waits on the path; a sensor whose camera has not delivered yet is drawn only
// then.
bool ClientWaits(const Application& app, std::string_view path) {
    return app.runtime.clients != nullptr && HasWaitingClient(*app.runtime.clients, path);
}

} // namespace

PipelineOutput ClientOutput() {
    return {ServeToClients, AnswerStatusRequests, ClientWaits, QueueRunEvents};
}
