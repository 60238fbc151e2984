// The events output: JSON texts, the target URL, the queue and the worker that sends.
#include "services/event_output.h"

#include "analysis/zone_counts.h"
#include "services/curl_global.h"
#include "services/json_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <map>
#include <mosquitto.h>
#include <set>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// JSON texts

const char* EventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Trigger:
        return "trigger";
    case EventKind::Entry:
        return "entry";
    case EventKind::Exit:
        return "exit";
    case EventKind::Status:
        return "status";
    }
    return "status";
}

static void AppendUtcTime(std::string& out, std::int64_t utcMillis) {
    std::int64_t seconds = utcMillis / 1000;
    std::int64_t millis = utcMillis % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
    out += text;
}

static void AppendNumber(std::string& out, const char* key, std::int64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

static void AppendCounters(std::string& out, const char* key, const std::int32_t (&values)[4]) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (int i = 0; i < 4; ++i) {
        out += i == 0 ? "" : ",";
        out += std::to_string(values[i]);
    }
    out += "]";
}

static void AppendName(std::string& out, std::string_view name) {
    out += ",\"name\":\"";
    AppendJsonEscaped(out, name);
    out += "\"";
}

std::string EventJson(const OutputEvent& event) {
    std::string out = "{\"event\":\"";
    out += EventKindName(event.kind);
    out += "\"";
    if (event.kind != EventKind::Status) {
        AppendNumber(out, "zone", event.zone);
        AppendName(out, event.name);
    }
    if (event.kind == EventKind::Trigger) {
        AppendNumber(out, "triggered", event.triggered);
    } else if (event.kind != EventKind::Status) {
        AppendNumber(out, "person", event.personId);
    }
    if (event.kind == EventKind::Exit) {
        AppendNumber(out, "dwellMs", event.dwellMillis);
    }
    AppendNumber(out, "cycle", event.cycle);
    out += ",\"time\":\"";
    AppendUtcTime(out, event.utcMillis);
    out += "\"";
    if (event.kind == EventKind::Status) {
        AppendNumber(out, "people", event.people);
        out += ",\"zones\":[";
        for (std::size_t i = 0; i < event.zones.size(); ++i) {
            const ZoneSummary& zone = event.zones[i];
            out += i == 0 ? "{\"zone\":" : ",{\"zone\":";
            out += std::to_string(zone.zone);
            AppendName(out, zone.name);
            AppendNumber(out, "count", zone.count);
            AppendNumber(out, "triggered", zone.triggered);
            AppendNumber(out, "humanCount", zone.humanCount);
            AppendCounters(out, "enter", zone.enter);
            AppendCounters(out, "exit", zone.exit);
            out += "}";
        }
        out += "]";
    }
    out += "}";
    return out;
}

OutputEvent StatusSummaryEvent(const Model& model, std::int32_t cycleCount,
                               std::int64_t utcMillis) {
    OutputEvent event;
    event.kind = EventKind::Status;
    event.utcMillis = utcMillis;
    event.cycle = cycleCount;
    event.people = static_cast<std::int32_t>(model.people.size());
    for (std::size_t m = 0; m < model.zones.size(); ++m) {
        const Zone& zone = model.zones[m];
        if (!zone.Enabled) {
            continue;
        }
        ZoneSummary summary;
        summary.zone = static_cast<std::int32_t>(m);
        summary.name = zone.Zone;
        summary.count = zone.count;
        summary.triggered = zone.triggered;
        summary.humanCount = zone.humanCount;
        std::copy(std::begin(zone.enter), std::end(zone.enter), summary.enter);
        std::copy(std::begin(zone.exit), std::end(zone.exit), summary.exit);
        event.zones.push_back(std::move(summary));
    }
    return event;
}

// ---------------------------------------------------------------------------------------------
// The target URL

static bool HasControlOrSpace(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7F;
    });
}

// The user:password@ part of the authority of scheme://authority/..., as [start, end) of the
// text before "@"; none when there is no such part.
static std::optional<std::pair<std::size_t, std::size_t>> UserInfoOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = scheme + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string_view::npos || at < start) {
        return std::nullopt;
    }
    return std::make_pair(start, at);
}

std::string UrlWithoutPassword(std::string_view url) {
    const auto userInfo = UserInfoOf(url);
    if (!userInfo) {
        return std::string(url);
    }
    const std::string_view info = url.substr(userInfo->first, userInfo->second - userInfo->first);
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, userInfo->first + colon)) +
           std::string(url.substr(userInfo->second));
}

static bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

static bool ParseMqttTarget(std::string_view url, EventTarget& target, std::string& error) {
    std::string_view rest = url.substr(7); // after "mqtt://"
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const std::size_t colon = info.find(':');
        target.user = std::string(info.substr(0, colon));
        if (colon != std::string_view::npos) {
            target.password = std::string(info.substr(colon + 1));
        }
        authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "no closing ] in the host";
            return false;
        }
        target.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                error = "text after the host";
                return false;
            }
            port = authority.substr(close + 2);
        }
    } else {
        const std::size_t colon = authority.find(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (target.host.empty()) {
        error = "no host";
        return false;
    }
    target.port = DefaultMqttPort;
    if (!port.empty() && !ParsePort(port, target.port)) {
        error = "bad port";
        return false;
    }
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.find_first_of("+#?") != std::string_view::npos) {
        error = "the topic prefix holds +, # or ?";
        return false;
    }
    target.prefix = path.empty() ? DefaultTopicPrefix : std::string(path);
    return true;
}

std::optional<EventTarget> ParseEventTarget(std::string_view url, std::string& error) {
    EventTarget target;
    if (url.empty()) {
        return target;
    }
    if (HasControlOrSpace(url)) {
        error = "the URL holds a control character or a space";
        return std::nullopt;
    }
    target.url = std::string(url);
    target.shown = UrlWithoutPassword(url);
    if (url.starts_with("http://") || url.starts_with("https://")) {
        const std::size_t start = url.find("://") + 3;
        const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
        const std::string_view authority = url.substr(start, end - start);
        const std::size_t at = authority.rfind('@');
        if (authority.substr(at == std::string_view::npos ? 0 : at + 1).empty()) {
            error = "no host";
            return std::nullopt;
        }
        target.kind = TargetKind::Http;
        return target;
    }
    if (url.starts_with("mqtt://")) {
        target.kind = TargetKind::Mqtt;
        if (!ParseMqttTarget(url, target, error)) {
            return std::nullopt;
        }
        return target;
    }
    error = "only http://, https:// and mqtt:// are sent to";
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// HTTP: one POST per event through libcurl; the handle keeps the connection between them.

struct HttpTransport {
    CURLM* multi = nullptr; // drives the transfer in short polls, so a stop is seen at once
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
};

// What a transfer checks to give up early: the service stopping or the target changing.
struct AbortCheck {
    const EventQueue* queue = nullptr;
    std::uint64_t generation = 0;
    bool draining = false; // at the end: only the stop deadline counts, not the stop flag
};

static bool ShouldAbort(const AbortCheck& check) {
    return (!check.draining && check.queue->stop.load()) ||
           check.queue->generation.load() != check.generation;
}

static std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

static void CloseHttp(HttpTransport& http) {
    if (http.multi != nullptr) {
        curl_multi_cleanup(http.multi);
        http.multi = nullptr;
    }
    if (http.handle != nullptr) {
        curl_easy_cleanup(http.handle);
        http.handle = nullptr;
    }
    if (http.headers != nullptr) {
        curl_slist_free_all(http.headers);
        http.headers = nullptr;
    }
}

static bool PostEvent(HttpTransport& http, const EventTarget& target, const std::string& body,
                      const EventTimeouts& timeouts, const AbortCheck& check, std::string& error) {
    if (http.handle == nullptr) {
        if (!InitialiseCurl() || (http.handle = curl_easy_init()) == nullptr ||
            (http.multi = curl_multi_init()) == nullptr) {
            error = "libcurl could not be started";
            CloseHttp(http);
            return false;
        }
        http.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // No "Expect: 100-continue" round trip before a longer summary.
        http.headers = curl_slist_append(http.headers, "Expect:");
        CURL* handle = http.handle;
        curl_easy_setopt(handle, CURLOPT_URL, target.url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, http.headers);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // No signals: the time-outs must not rely on SIGALRM in a threaded process.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, DiscardBody);
    }
    curl_easy_setopt(http.handle, CURLOPT_CONNECTTIMEOUT_MS, long(timeouts.connect.count()));
    curl_easy_setopt(http.handle, CURLOPT_TIMEOUT_MS, long(timeouts.request.count()));
    curl_easy_setopt(http.handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(http.handle, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_multi_add_handle(http.multi, http.handle);
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        curl_multi_perform(http.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(http.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (!done && ShouldAbort(check)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            done = true;
        } else if (!done) {
            curl_multi_poll(http.multi, nullptr, 0, 20, nullptr);
        }
    }
    curl_multi_remove_handle(http.multi, http.handle);
    if (result != CURLE_OK) {
        error = curl_easy_strerror(result);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(http.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        error = "HTTP status " + std::to_string(status);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// MQTT: libmosquitto driven from the worker with mosquitto_loop, QoS 1, one message in flight.

struct MqttTransport {
    mosquitto* client = nullptr;
    bool connected = false;
    int connectResult = -1; // CONNACK code; -1 while none arrived
    int waitingMid = -1;    // the message whose PUBACK is awaited
    bool acknowledged = false;
    // Home Assistant: what the broker retains under this service's topics, as published on
    // this connection or found there when it began; and the state version published last
    // (0: none on this connection).
    std::map<std::string, std::string> retained;
    bool retainedFound = false; // a retained message arrived that was not known yet
    std::uint64_t publishedVersion = 0;
};

static void OnConnect(mosquitto*, void* user, int result) {
    auto& mqtt = *static_cast<MqttTransport*>(user);
    mqtt.connectResult = result;
    mqtt.connected = result == 0;
}

static void OnDisconnect(mosquitto*, void* user, int) {
    static_cast<MqttTransport*>(user)->connected = false;
}

static void OnPublish(mosquitto*, void* user, int mid) {
    auto& mqtt = *static_cast<MqttTransport*>(user);
    if (mid == mqtt.waitingMid) {
        mqtt.acknowledged = true;
    }
}

// A retained message under this service's topics, left by an earlier run or another
// configuration: remembered, so that one the state no longer has is cleared.
static void OnMessage(mosquitto*, void* user, const mosquitto_message* message) {
    auto& mqtt = *static_cast<MqttTransport*>(user);
    if (!message->retain || message->payloadlen <= 0 || mqtt.retained.count(message->topic) > 0) {
        return; // live traffic, an empty (cleared) one, or one this connection published
    }
    mqtt.retained[message->topic] =
        std::string(static_cast<const char*>(message->payload), std::size_t(message->payloadlen));
    mqtt.retainedFound = true;
}

static bool InitialiseMosquitto() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = mosquitto_lib_init() == MOSQ_ERR_SUCCESS; });
    return ready;
}

static void CloseMqtt(MqttTransport& mqtt) {
    if (mqtt.client != nullptr) {
        if (mqtt.connected) {
            mosquitto_disconnect(mqtt.client);
        }
        mosquitto_destroy(mqtt.client);
    }
    mqtt = MqttTransport{};
}

// Runs the client's network loop in short steps until done() or the deadline.
template <typename Done>
static bool LoopUntil(MqttTransport& mqtt, Clock::time_point deadline, const AbortCheck& check,
                      Done done) {
    while (!done()) {
        if (Clock::now() >= deadline || ShouldAbort(check)) {
            return false;
        }
        const int result = mosquitto_loop(mqtt.client, 20, 1);
        if (result == MOSQ_ERR_NO_CONN) {
            std::this_thread::sleep_for(milliseconds(5)); // nothing to wait on yet
        } else if (result != MOSQ_ERR_SUCCESS) {
            return done();
        }
    }
    return true;
}

static bool ConnectMqtt(MqttTransport& mqtt, const EventTarget& target,
                        const EventTimeouts& timeouts, const AbortCheck& check,
                        std::string& error) {
    if (!InitialiseMosquitto()) {
        error = "libmosquitto could not be started";
        return false;
    }
    char clientId[64];
    std::snprintf(clientId, sizeof clientId, "depthwatch-%ld", static_cast<long>(getpid()));
    mqtt.client = mosquitto_new(clientId, true, &mqtt);
    if (mqtt.client == nullptr) {
        error = "mosquitto_new failed";
        return false;
    }
    mosquitto_connect_callback_set(mqtt.client, OnConnect);
    mosquitto_disconnect_callback_set(mqtt.client, OnDisconnect);
    mosquitto_publish_callback_set(mqtt.client, OnPublish);
    mosquitto_message_callback_set(mqtt.client, OnMessage);
    // The broker tells Home Assistant "offline" when the connection dies without a goodbye
    // (a killed service, a lost network).
    const std::string availability = AvailabilityTopic(target.prefix);
    mosquitto_will_set(mqtt.client, availability.c_str(), 7, "offline", 1, true);
    if (!target.user.empty()) {
        mosquitto_username_pw_set(mqtt.client, target.user.c_str(),
                                  target.password.empty() ? nullptr : target.password.c_str());
    }
    // The asynchronous connect does not wait for the TCP handshake; the loop below does, for
    // at most the connect time-out.
    const int started = mosquitto_connect_async(mqtt.client, target.host.c_str(), target.port, 30);
    if (started != MOSQ_ERR_SUCCESS) {
        error = started == MOSQ_ERR_ERRNO
                    ? std::string(mosquitto_strerror(started)) + " (" + std::strerror(errno) + ")"
                    : mosquitto_strerror(started);
        CloseMqtt(mqtt);
        return false;
    }
    const bool answered = LoopUntil(mqtt, Clock::now() + timeouts.connect, check,
                                    [&mqtt] { return mqtt.connectResult >= 0; });
    if (!answered || !mqtt.connected) {
        error = !answered ? "no answer from the broker"
                          : std::string("refused: ") + mosquitto_connack_string(mqtt.connectResult);
        CloseMqtt(mqtt);
        return false;
    }
    // What an earlier run left retained comes in on these; see OnMessage.
    for (const std::string& filter : HomeAssistantTopicFilters(target.prefix)) {
        mosquitto_subscribe(mqtt.client, nullptr, filter.c_str(), 1);
    }
    return true;
}

// Publishes one message with QoS 1 and waits for its PUBACK.
static bool PublishMessage(MqttTransport& mqtt, const EventTarget& target, const std::string& topic,
                           const std::string& body, bool retain, const EventTimeouts& timeouts,
                           const AbortCheck& check, std::string& error) {
    if (mqtt.client == nullptr && !ConnectMqtt(mqtt, target, timeouts, check, error)) {
        return false;
    }
    int mid = 0;
    mqtt.acknowledged = false;
    const int result = mosquitto_publish(mqtt.client, &mid, topic.c_str(), int(body.size()),
                                         body.data(), 1, retain);
    mqtt.waitingMid = mid;
    if (result != MOSQ_ERR_SUCCESS) {
        error = mosquitto_strerror(result);
        CloseMqtt(mqtt);
        return false;
    }
    if (!LoopUntil(mqtt, Clock::now() + timeouts.request, check,
                   [&mqtt] { return mqtt.acknowledged || !mqtt.connected; }) ||
        !mqtt.acknowledged) {
        error = mqtt.connected ? "no acknowledgement from the broker" : "connection lost";
        CloseMqtt(mqtt);
        return false;
    }
    return true;
}

static bool PublishEvent(MqttTransport& mqtt, const EventTarget& target, const OutputEvent& event,
                         const std::string& body, const EventTimeouts& timeouts,
                         const AbortCheck& check, std::string& error) {
    return PublishMessage(mqtt, target, target.prefix + "/" + EventKindName(event.kind), body,
                          false, timeouts, check, error);
}

// Brings what the broker retains under this service's topics in line with the state: every
// message that differs is published, and every one the state no longer has (a zone renamed,
// disabled or deleted) is cleared with an empty retained message, which also removes its
// entity from Home Assistant.
static bool SyncHomeAssistant(MqttTransport& mqtt, const EventTarget& target,
                              const HomeAssistantState& state, std::uint64_t version,
                              const EventTimeouts& timeouts, const AbortCheck& check,
                              std::string& error) {
    if (mqtt.client == nullptr && !ConnectMqtt(mqtt, target, timeouts, check, error)) {
        return false;
    }
    mqtt.retainedFound = false;
    const std::vector<RetainedMessage> messages = HomeAssistantMessages(state, target.prefix);
    std::set<std::string> wanted;
    for (const RetainedMessage& message : messages) {
        wanted.insert(message.topic);
    }
    std::vector<std::string> stale;
    for (const auto& [topic, payload] : mqtt.retained) {
        if (wanted.count(topic) == 0) {
            stale.push_back(topic);
        }
    }
    for (const std::string& topic : stale) {
        if (!PublishMessage(mqtt, target, topic, "", true, timeouts, check, error)) {
            return false;
        }
        mqtt.retained.erase(topic);
    }
    for (const RetainedMessage& message : messages) {
        const auto known = mqtt.retained.find(message.topic);
        if (known != mqtt.retained.end() && known->second == message.payload) {
            continue;
        }
        if (!PublishMessage(mqtt, target, message.topic, message.payload, true, timeouts, check,
                            error)) {
            return false;
        }
        mqtt.retained[message.topic] = message.payload;
    }
    mqtt.publishedVersion = version;
    return true;
}

// Keeps an idle connection alive (keep-alive pings) and takes in retained messages; a
// connection found dead is closed, to be made again.
static void ServiceMqtt(MqttTransport& mqtt) {
    if (mqtt.client != nullptr && mosquitto_loop(mqtt.client, 0, 1) != MOSQ_ERR_SUCCESS) {
        CloseMqtt(mqtt);
    }
}

// A clean end: the broker sends no last will then, so the service says "offline" itself.
static void SayOffline(MqttTransport& mqtt, const EventTarget& target, milliseconds limit,
                       const EventQueue& queue) {
    if (mqtt.client == nullptr || !mqtt.connected) {
        return;
    }
    EventTimeouts timeouts;
    timeouts.connect = limit;
    timeouts.request = limit;
    const AbortCheck check{&queue, queue.generation.load(), true};
    std::string error;
    PublishMessage(mqtt, target, AvailabilityTopic(target.prefix), "offline", true, timeouts, check,
                   error);
}

// ---------------------------------------------------------------------------------------------
// The worker

struct Transport {
    HttpTransport http;
    MqttTransport mqtt;
};

static void CloseTransport(Transport& transport) {
    CloseHttp(transport.http);
    CloseMqtt(transport.mqtt);
}

static bool Deliver(Transport& transport, const EventTarget& target, const OutputEvent& event,
                    const EventTimeouts& timeouts, const AbortCheck& check, std::string& error) {
    const std::string body = EventJson(event);
    if (target.kind == TargetKind::Http) {
        return PostEvent(transport.http, target, body, timeouts, check, error);
    }
    return PublishEvent(transport.mqtt, target, event, body, timeouts, check, error);
}

// What the worker takes from the queue in one step.
struct WorkerStep {
    bool stop = false;
    std::optional<OutputEvent> event;
    std::optional<EventTarget> newTarget;
    std::optional<HomeAssistantState> homeAssistant;
};

// How often an idle worker with an MQTT connection tends it: well within the keep-alive, and
// soon enough to take in the retained messages the broker sends when the connection begins.
static constexpr milliseconds MqttServiceInterval{100};

// Waits for an event, a new target, a new Home Assistant state or the stop; a held event (still
// to be retried) is kept. With tick, wakes at least every MqttServiceInterval.
static WorkerStep TakeStep(EventQueue& queue, std::uint64_t& generation, bool holding,
                           std::uint64_t& homeAssistantVersion, bool tick) {
    WorkerStep step;
    std::unique_lock<std::mutex> guard(queue.lock);
    // Held work is retried at once (the back-off has been waited); otherwise sleep until there
    // is something to do.
    const auto ready = [&] {
        return holding || queue.stop.load() || queue.generation.load() != generation ||
               queue.homeAssistantVersion != homeAssistantVersion ||
               (!queue.events.empty() && queue.target.kind != TargetKind::None);
    };
    if (tick) {
        queue.wake.wait_for(guard, MqttServiceInterval, ready);
    } else {
        queue.wake.wait(guard, ready);
    }
    if (queue.generation.load() != generation) {
        generation = queue.generation.load();
        step.newTarget = queue.target;
    }
    if (queue.homeAssistantVersion != homeAssistantVersion) {
        homeAssistantVersion = queue.homeAssistantVersion;
        step.homeAssistant = queue.homeAssistant;
    }
    if (queue.stop.load()) {
        step.stop = true;
    } else if (!holding && !queue.events.empty() && queue.target.kind != TargetKind::None) {
        step.event = std::move(queue.events.front());
        queue.events.pop_front();
    }
    return step;
}

// Sleeps the back-off, woken early by a stop or a new target.
static void WaitBackOff(EventQueue& queue, milliseconds delay, std::uint64_t generation) {
    std::unique_lock<std::mutex> guard(queue.lock);
    queue.wake.wait_for(guard, delay,
                        [&] { return queue.stop.load() || queue.generation.load() != generation; });
}

static void CountSent(EventQueue& queue) {
    std::lock_guard<std::mutex> guard(queue.lock);
    queue.sent += 1;
}

// At the end: sends what is still queued while the target takes it, until the deadline.
static void Drain(EventQueue& queue, Transport& transport, const EventTarget& target,
                  const EventTimeouts& timeouts, std::optional<OutputEvent> held, bool failing,
                  Clock::time_point deadline) {
    AbortCheck check{&queue, queue.generation.load(), true};
    std::size_t left = 0;
    // A target that was failing is not tried again: the end would only wait for it.
    while (!failing && target.kind != TargetKind::None && Clock::now() < deadline) {
        if (!held) {
            std::lock_guard<std::mutex> guard(queue.lock);
            if (queue.events.empty()) {
                break;
            }
            held = std::move(queue.events.front());
            queue.events.pop_front();
        }
        EventTimeouts shortened = timeouts;
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        shortened.connect = std::clamp(remaining, milliseconds(1), timeouts.connect);
        shortened.request = std::clamp(remaining, milliseconds(1), timeouts.request);
        std::string error;
        if (!Deliver(transport, target, *held, shortened, check, error)) {
            break;
        }
        CountSent(queue);
        held.reset();
    }
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        left = queue.events.size() + (held ? 1 : 0);
        queue.events.clear();
    }
    if (left > 0) {
        std::printf("\nEvent output: %zu events not sent at the end\n", left);
    }
}

static void RunWorker(std::shared_ptr<EventQueue> shared, EventTimeouts timeouts) {
    EventQueue& queue = *shared;
    Transport transport;
    EventTarget target;
    std::uint64_t generation = 0;
    std::optional<OutputEvent> held; // an event that failed and waits for its retry
    milliseconds backOff = timeouts.firstRetry;
    bool failing = false;
    HomeAssistantState homeAssistant; // MQTT: the latest state from the main thread
    std::uint64_t homeAssistantVersion = 0;
    MqttTransport& mqtt = transport.mqtt;
    // The broker is to be brought in line with the state: a new state, a new connection, or a
    // retained message found that the state may not have.
    const auto syncDue = [&] {
        return target.kind == TargetKind::Mqtt && homeAssistantVersion != 0 &&
               (mqtt.publishedVersion != homeAssistantVersion || mqtt.retainedFound);
    };
    for (;;) {
        WorkerStep step = TakeStep(queue, generation, held.has_value() || syncDue(),
                                   homeAssistantVersion, mqtt.client != nullptr);
        if (step.homeAssistant) {
            homeAssistant = std::move(*step.homeAssistant);
        }
        if (step.newTarget) {
            SayOffline(mqtt, target, milliseconds(500), queue);
            CloseTransport(transport);
            target = std::move(*step.newTarget);
            backOff = timeouts.firstRetry;
            failing = false;
            if (target.kind == TargetKind::None) {
                held.reset();
            }
        }
        if (step.stop) {
            Drain(queue, transport, target, timeouts, std::move(held), failing,
                  Clock::now() + timeouts.stopWait / 2);
            SayOffline(mqtt, target, timeouts.stopWait / 6, queue);
            break;
        }
        if (step.event) {
            held = std::move(step.event);
        }
        if (target.kind == TargetKind::None) {
            continue;
        }
        ServiceMqtt(mqtt);
        if (!held && !syncDue()) {
            continue;
        }
        AbortCheck check{&queue, generation, false};
        std::string error;
        bool delivered = true;
        if (held) {
            delivered = Deliver(transport, target, *held, timeouts, check, error);
            if (delivered) {
                CountSent(queue);
                held.reset();
            }
        }
        if (delivered && syncDue()) {
            delivered = SyncHomeAssistant(mqtt, target, homeAssistant, homeAssistantVersion,
                                          timeouts, check, error);
        }
        if (delivered) {
            if (failing) {
                std::printf("\nEvent output: %s reached again\n", target.shown.c_str());
            }
            failing = false;
            backOff = timeouts.firstRetry;
            continue;
        }
        if (ShouldAbort(check)) {
            continue; // a stop or a new target: the next step takes it
        }
        if (!failing) {
            std::printf("\nERROR: event output to %s: %s; retrying\n", target.shown.c_str(),
                        error.c_str());
            failing = true;
        }
        WaitBackOff(queue, backOff, generation);
        backOff = std::min(backOff * 2, timeouts.lastRetry);
    }
    CloseTransport(transport);
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.finished = true;
    }
    queue.wake.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The main thread's side

static void HandTargetToWorker(EventOutput& output, const EventTarget& target) {
    EventQueue& queue = *output.queue;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.target = target;
        queue.generation.fetch_add(1);
        if (target.kind == TargetKind::None) {
            queue.events.clear();
        }
    }
    queue.wake.notify_all();
}

static void TakeOutputUrl(EventOutput& output, const std::string& url) {
    output.url = url;
    std::string error;
    std::optional<EventTarget> target = ParseEventTarget(url, error);
    if (!target) {
        // Shown without its password; control characters are shown as they were not.
        std::string shown = UrlWithoutPassword(url);
        std::replace_if(
            shown.begin(), shown.end(),
            [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F; }, '?');
        std::printf("\nERROR: OutputURL %s refused: %s; no events are sent\n", shown.c_str(),
                    error.c_str());
        target = EventTarget{};
    } else if (target->kind != TargetKind::None) {
        std::printf("\nEvent output: sending to %s\n", target->shown.c_str());
    }
    if (output.kind == TargetKind::None && target->kind == TargetKind::None) {
        return; // nothing was sent and nothing will be
    }
    output.homeAssistantHanded.reset(); // a new target is told the whole state
    output.kind = target->kind;
    if (target->kind != TargetKind::None && !output.worker.joinable()) {
        output.worker = std::thread(RunWorker, output.queue, output.timeouts);
    }
    HandTargetToWorker(output, *target);
    output.nextSummary = {};
}

// Gives the worker a copy of the state when it differs from the last one given.
static void HandHomeAssistantState(EventOutput& output, HomeAssistantState state) {
    if (output.homeAssistantHanded == state) {
        return;
    }
    output.homeAssistantHanded = state;
    EventQueue& queue = *output.queue;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.homeAssistant = std::move(state);
        queue.homeAssistantVersion += 1;
    }
    queue.wake.notify_all();
}

static void CheckOutputFormat(EventOutput& output, const std::string& format) {
    if (format.empty() || format == "JSON" || format == output.formatReported) {
        return;
    }
    std::printf("\nERROR: OutputFormat %s is not known; events are sent as JSON\n", format.c_str());
    output.formatReported = format;
}

void UpdateEventOutput(EventOutput& output, const Settings& settings, const Model& model,
                       std::int32_t cycleCount, Clock::time_point now) {
    if (settings.OutputURL != output.url) {
        TakeOutputUrl(output, settings.OutputURL);
    }
    if (output.kind == TargetKind::None) {
        return;
    }
    CheckOutputFormat(output, settings.OutputFormat);
    if (output.kind == TargetKind::Mqtt) {
        HandHomeAssistantState(output, HomeAssistantStateOf(model, settings.PauseEmulation, now));
    }
    if (settings.OutputTiming <= 0) {
        output.nextSummary = {};
        return;
    }
    const auto period = std::chrono::seconds(settings.OutputTiming);
    if (output.nextSummary == Clock::time_point{} || output.nextSummary > now + period) {
        // A new target, or a shorter period: the first summary one period from now.
        output.nextSummary = now + period;
    }
    if (now >= output.nextSummary) {
        EnqueueEvent(output, StatusSummaryEvent(model, cycleCount, UtcMillisNow()));
        output.nextSummary += period;
        if (output.nextSummary <= now) {
            output.nextSummary = now + period; // a long stall: no catching up
        }
    }
}

void EnqueueEvent(EventOutput& output, OutputEvent event) {
    if (output.kind == TargetKind::None) {
        return;
    }
    EventQueue& queue = *output.queue;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (queue.events.size() >= output.capacity) {
            queue.events.pop_front();
            dropped = true;
        }
        queue.events.push_back(std::move(event));
    }
    queue.wake.notify_one();
    if (dropped) {
        output.dropped += 1;
        if (!output.dropping) {
            std::printf("\nERROR: event queue full (%zu events): dropping the oldest (%llu "
                        "dropped so far)\n",
                        output.capacity, static_cast<unsigned long long>(output.dropped));
        }
    }
    output.dropping = dropped;
}

std::uint64_t SentEventCount(EventOutput& output) {
    std::lock_guard<std::mutex> guard(output.queue->lock);
    return output.queue->sent;
}

void StopEventOutput(EventOutput& output) {
    if (!output.worker.joinable()) {
        return;
    }
    EventQueue& queue = *output.queue;
    queue.stop.store(true);
    queue.wake.notify_all();
    bool finished = false;
    {
        std::unique_lock<std::mutex> guard(queue.lock);
        finished = queue.wake.wait_for(guard, output.timeouts.stopWait,
                                       [&queue] { return queue.finished; });
    }
    if (finished) {
        output.worker.join();
    } else {
        // The worker holds its own share of the queue, so it may end on its own later.
        std::printf("\nERROR: event output did not stop within %lld ms; left behind\n",
                    static_cast<long long>(output.timeouts.stopWait.count()));
        output.worker.detach();
    }
}

EventOutput::~EventOutput() { StopEventOutput(*this); }
