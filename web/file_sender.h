// Static files under the web root for "/public/" requests, each sent by a thread of its own.
#pragma once

#include "web/client_table.h"

#include <cstdint>
#include <string>
#include <string_view>

// Everything a file-send thread needs, copied when the request is routed.
struct FileSendJob {
    ClientTable* table = nullptr;
    int slotIndex = 0;
    std::uint32_t generation = 0; // the connection the file is for
    int socket = NoSocket;        // a duplicate of the slot's socket, closed by the thread
    std::string path;             // the request path as received
};

// The content type for a file name's ending (case-sensitive, first match wins).
std::string_view ContentTypeFor(std::string_view fileName);
std::string BuildFileHeader(std::string_view contentType, std::uint64_t size);
std::string BuildNotFoundReply(std::string_view path);

// Sends all bytes on a non-blocking socket, waiting for room at most timeoutMs at a time;
// false when the connection fails, stalls or the server stops.
bool SendAllWithin(ClientTable& table, int socket, std::string_view bytes, int timeoutMs);

// Starts the thread for a job; false when it cannot be started (the job's socket is closed).
bool StartFileSendThread(FileSendJob job);
