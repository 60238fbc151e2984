// Static files under the web root for "/public/" requests, each sent by a thread of its own.
#include "web/file_sender.h"

#include "web/request_parser.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// Answers one request with one file on a detached thread, so a slow disk or client does not hold
// up the server thread. StartFileSendThread registers a helper and hands the thread a copy of the
// job; SendPublicFile then opens the file, sends the header and passes the content on in pieces
// through SendAllWithin. The thread writes to its own duplicate of the socket, while the slot it
// started from may be freed or refilled at any moment. So CheckSlot compares the job's generation
// between steps, and sending stops once a check finds it changed.
static constexpr std::size_t FilePieceBytes = 65535;
// How often a thread waiting for room looks at the stop flag.
static constexpr int StopCheckMs = 100;

struct ContentType {
    std::string_view ending;
    std::string_view type;
};

// The dot belongs to each ending, so "a.json" matches ".json" but not ".js", and a file named just
// "js" falls through to text/plain.
static constexpr ContentType ContentTypes[] = {
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".css", "text/css"},
    {".html", "text/html"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".mp4", "video/mp4"},
    {".mp3", "audio/mpeg"},
};

std::string_view ContentTypeFor(std::string_view fileName) {
    for (const ContentType& entry : ContentTypes) {
        if (fileName.ends_with(entry.ending)) {
            return entry.type;
        }
    }
    return "text/plain";
}

std::string BuildFileHeader(std::string_view contentType, std::uint64_t size) {
    std::string header = "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: "
                         "*\r\nContent-Type: ";
    header += contentType;
    header += "\r\nContent-Length: ";
    header += std::to_string(size);
    header += "\r\n\r\n";
    return header;
}

// Carries no Content-Length: the reply ends where the stream ends, so SendNotFound shuts down the
// sending side after it.
std::string BuildNotFoundReply(std::string_view path) {
    std::string reply = "HTTP/1.0 404 Not Found\r\n\r\nFile ";
    reply += path;
    reply += " not found.\r\n";
    return reply;
}

// The time-out counts the waits since bytes last went out, in steps of StopCheckMs, not the whole
// transfer. With 250 ms and a socket that stays full it polls at 0, 100 and 200 and gives up at
// 300.
bool SendAllWithin(ClientTable& table, int socket, std::string_view bytes, int timeoutMs) {
    std::size_t sent = 0;
    int waitedMs = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            table.bytesSent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            waitedMs = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (table.stopping.load() || waitedMs >= timeoutMs) {
            return false;
        }
        pollfd watch{socket, POLLOUT, 0};
        // The result of poll is not needed: the next send finds out whether there is room or the
        // connection has failed.
        poll(&watch, 1, StopCheckMs);
        waitedMs += StopCheckMs;
    }
    return true;
}

// Opens a regular file for reading; -1 when it is missing, unreadable or not a plain file.
static int OpenRegularFile(const std::string& fileName, std::uint64_t& size) {
    const int file = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    // Asks the open descriptor, not the name, so size and type belong to the very file that will
    // be read. A directory can be opened read-only and is turned away here.
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(file);
        return -1;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

static void SendNotFound(const FileSendJob& job) {
    ClientTable& table = *job.table;
    if (CheckSlot(table.slots[job.slotIndex], job.generation) == SlotCheck::Same) {
        SendAllWithin(table, job.socket, BuildNotFoundReply(job.path), table.stallTimeoutMs);
        shutdown(job.socket, SHUT_WR);
    }
}

// Sends the file's pieces; false when the thread must end without shutting anything down.
static bool SendFileContent(const FileSendJob& job, int file) {
    ClientTable& table = *job.table;
    ClientSlot& slot = table.slots[job.slotIndex];
    // A file of 300000 bytes takes four full pieces of 65535 and one of 37860.
    std::vector<char> piece(FilePieceBytes);
    while (true) {
        const ssize_t n = read(file, piece.data(), piece.size());
        if (n <= 0) {
            return true;
        }
        const SlotCheck check = CheckSlot(slot, job.generation);
        // True does not lead to a shutdown here, since SendPublicFile checks the slot again and
        // shuts down only for the same connection.
        if (check == SlotCheck::Freed) {
            return true;
        }
        std::fputs("+", stdout);
        if (check == SlotCheck::Reused) {
            std::fputs("\nno sock 3\n", stdout);
            return false;
        }
        if (!SendAllWithin(table, job.socket,
                           std::string_view(piece.data(), static_cast<std::size_t>(n)),
                           table.stallTimeoutMs)) {
            return true;
        }
    }
}

static void SendPublicFile(const FileSendJob& job) {
    ClientTable& table = *job.table;
    ClientSlot& slot = table.slots[job.slotIndex];
    if (job.socket == NoSocket) {
        std::fputs("\nno sock 1\n", stdout);
        return;
    }
    if (job.path.empty()) {
        std::fputs("\nno sock 5\n", stdout);
        return;
    }
    const std::string fileName = table.webRoot + job.path;
    const std::string_view contentType = ContentTypeFor(fileName);
    std::uint64_t size = 0;
    // The path is judged first, so a refused one never reaches open and gets the same 404 as a
    // missing file.
    const int file = IsRefusedPublicPath(job.path) ? -1 : OpenRegularFile(fileName, size);
    if (file < 0) {
        SendNotFound(job);
        return;
    }
    if (CheckSlot(slot, job.generation) != SlotCheck::Same) {
        std::fputs("\nno sock 2\n", stdout);
        close(file);
        return;
    }
    bool ended =
        !SendAllWithin(table, job.socket, BuildFileHeader(contentType, size), table.stallTimeoutMs);
    if (!ended) {
        ended = !SendFileContent(job, file);
    }
    close(file);
    if (!ended && CheckSlot(slot, job.generation) == SlotCheck::Same) {
        shutdown(job.socket, SHUT_WR);
    }
}

static void RunFileSendThread(const FileSendJob& job) {
    SendPublicFile(job);
    // Finished, failed or given up on a client that stopped reading: the server thread ends
    // the connection and frees the slot at the latest a stall time-out later.
    EndWhenSent(job.table->slots[job.slotIndex], job.generation);
    // Comes after EndWhenSent, so that the pass it starts already finds the slot marked as ending.
    WakeServer(*job.table);
    if (job.socket != NoSocket) {
        close(job.socket);
    }
    // Must stay last: StopServerThread waits for helpers before it closes the slots and the wake
    // socket, so the thread may not use the table after this.
    EndHelper(*job.table);
}

bool StartFileSendThread(FileSendJob job) {
    ClientTable& table = *job.table;
    // Counted before the thread exists; a thread that counted itself could be missed by a stop
    // that comes in between.
    BeginHelper(table);
    try {
        std::thread(RunFileSendThread, job).detach();
    } catch (const std::system_error&) {
        EndHelper(table);
        if (job.socket != NoSocket) {
            close(job.socket);
        }
        return false;
    }
    return true;
}
