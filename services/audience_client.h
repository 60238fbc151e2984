// The client of the local audience-measurement service behind "/quividi.json".
#pragma once

#include <cstdint>
#include <string>

// Where the service listens and how long the client waits for it.
struct AudienceService {
    std::string address = "127.0.0.1"; // IPv4
    std::uint16_t port = 1974;
    int receiveTimeoutMs = 1000; // each wait for data; a quiet service ends the exchange
    int exchangeLimitMs = 5000;  // the whole call, however busy the service is
};

// Connects to the service, sends the configuration message and reads records until one ends
// the exchange, the service goes quiet or closes, or the time limit is reached. Values of the
// records read are stored in gender, age and bracket (which the caller sets to 0). Never ends
// the process: a missing or misbehaving service leaves the values as they are, after a console
// message. Safe to call from several threads at once.
void ReadAudienceFrom(const AudienceService& service, std::uint8_t& gender, std::uint8_t& age,
                      std::uint8_t& bracket);

// The same with the service at 127.0.0.1:1974. It blocks for up to the exchange limit, so the
// web server calls it off its own thread.
void ReadAudience(std::uint8_t& gender, std::uint8_t& age, std::uint8_t& bracket);

// The body of a "/quividi.json" answer: {"gender": G, "age": A, "bracket": B }.
std::string BuildAudienceBody(std::uint8_t gender, std::uint8_t age, std::uint8_t bracket);
// The body with the figures read from the service (0 for those it did not give).
std::string AnswerAudienceFrom(const AudienceService& service);
// The same from the service at 127.0.0.1:1974: the web server's audience reader.
std::string AnswerAudience();
