// Slot operations of the connection table; every lock and busy-flag use of the table is here.
#include "web/client_table.h"

#include "web/access_token.h"

#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

// Carries a connection slot through its life: FillSlot enters a socket under a new generation
// number, the queue functions append reply chunks and count their bytes, and FreeSlot empties the
// slot and hands the socket back. Callers that return to a slot later pass the generation they
// remember, so their data cannot reach a newer connection in the same slot. Functions ending in
// Locked rely on the caller holding the slot's lock. The rest wake the server thread, count helper
// threads and publish the access token and sensor count.
static constexpr auto BusyPollInterval = std::chrono::milliseconds(10);

// The exchange returns the old value, so 0 means this thread has just taken the flag. Its acquire
// order pairs with the release store in ReleaseBusy, which makes the previous holder's changes to
// the messages visible. A thread that already holds the flag would wait here for ever.
void TakeBusy(ClientSlot& slot, const char* waitLine) {
    while (slot.busy.exchange(1, std::memory_order_acquire) != 0) {
        std::fputs(waitLine, stdout);
        std::this_thread::sleep_for(BusyPollInterval);
    }
}

void ReleaseBusy(ClientSlot& slot) { slot.busy.store(0, std::memory_order_release); }

static void ResetServerFields(ClientSlot& slot) {
    slot.input.clear();
    slot.sending.reset();
    slot.sendingOffset = 0;
    slot.shutdownDone = false;
    slot.closing = false;
    slot.waitingForRoom = false;
    slot.assembly = MessageAssembly{};
    slot.lastProgress = std::chrono::steady_clock::now();
}

std::uint32_t FillSlot(ClientSlot& slot, int socket) {
    ResetServerFields(slot);
    std::lock_guard guard(slot.lock);
    slot.socket = socket;
    slot.occupied.store(true, std::memory_order_release);
    // Raised here and not in FreeSlot, so a freed slot keeps the number of its last connection.
    // That is why checks of the generation also test for NoSocket.
    slot.generation += 1;
    slot.state = SlotState::Idle;
    slot.method.reset();
    slot.path.reset();
    slot.query.reset();
    slot.authorized = false;
    slot.asked = false;
    slot.outgoing.clear();
    slot.outgoingBytes = 0;
    slot.shutdownWhenSent = false;
    slot.dropRequested = false;
    slot.skippedPictures = 0;
    slot.pictureNames.clear();
    return slot.generation;
}

// Does not close the socket, and returns NoSocket when the slot was already free.
int FreeSlot(ClientSlot& slot) {
    int socket = NoSocket;
    {
        std::lock_guard guard(slot.lock);
        socket = slot.socket;
        slot.socket = NoSocket;
        slot.occupied.store(false, std::memory_order_release);
        slot.state = SlotState::Idle;
        slot.method.reset();
        slot.path.reset();
        slot.query.reset();
        slot.authorized = false;
        slot.asked = false;
        slot.outgoing.clear();
        slot.outgoingBytes = 0;
        slot.shutdownWhenSent = false;
        slot.dropRequested = false;
        slot.pictureNames.clear();
    }
    TakeBusy(slot, "\nSleeping...1\n");
    slot.messages.clear();
    ReleaseBusy(slot);
    ResetServerFields(slot);
    return socket;
}

int CountOccupiedSlots(ClientTable& table) {
    int occupied = 0;
    for (ClientSlot& slot : table.slots) {
        std::lock_guard guard(slot.lock);
        occupied += slot.socket != NoSocket ? 1 : 0;
    }
    return occupied;
}

SlotCheck CheckSlot(ClientSlot& slot, std::uint32_t generation) {
    std::lock_guard guard(slot.lock);
    if (slot.socket == NoSocket) {
        return SlotCheck::Freed;
    }
    return slot.generation == generation ? SlotCheck::Same : SlotCheck::Reused;
}

bool SlotHasPath(ClientSlot& slot, std::string_view path) {
    std::lock_guard guard(slot.lock);
    return slot.socket != NoSocket && slot.path && *slot.path == path;
}

void QueueTextLocked(ClientSlot& slot, SharedBytes bytes) {
    // An empty queue takes a chunk of any size, so one large reply can still be sent. Otherwise,
    // with 8,000,000 bytes waiting, another 500,000 would pass the bound of 8,388,608: they are
    // not queued and the client is marked for dropping.
    if (!slot.outgoing.empty() && slot.outgoingBytes + bytes->size() > MaxOutgoingBytes) {
        slot.dropRequested = true;
        return;
    }
    slot.outgoingBytes += bytes->size();
    slot.outgoing.push_back(OutgoingChunk{std::move(bytes), false, {}});
}

// No size bound is tested: a run of pictures leaves only its newest one in the queue.
void QueuePictureLocked(ClientSlot& slot, SharedBytes bytes) {
    if (!slot.outgoing.empty() && slot.outgoing.back().picture) {
        // The client has not started on the last picture yet: it skips that one whole.
        slot.outgoingBytes -= slot.outgoing.back().bytes->size();
        slot.outgoing.pop_back();
        slot.skippedPictures += 1;
    }
    slot.outgoingBytes += bytes->size();
    slot.outgoing.push_back(OutgoingChunk{std::move(bytes), true, {}});
}

// The name must not be empty, because chunks of the other kinds carry an empty name and would
// match it.
void QueueNamedPictureLocked(ClientSlot& slot, std::string_view name, SharedBytes bytes) {
    for (OutgoingChunk& chunk : slot.outgoing) {
        if (chunk.pictureName == name) {
            // Replaced where it waits, so each picture keeps its turn among the others.
            slot.outgoingBytes = slot.outgoingBytes - chunk.bytes->size() + bytes->size();
            chunk.bytes = std::move(bytes);
            slot.skippedPictures += 1;
            return;
        }
    }
    slot.outgoingBytes += bytes->size();
    slot.outgoing.push_back(OutgoingChunk{std::move(bytes), false, std::string(name)});
}

// True means the connection was still the right one and not ending; QueueTextLocked may even so
// have marked the client for dropping instead of queuing the bytes.
bool QueueForGeneration(ClientSlot& slot, std::uint32_t generation, SharedBytes bytes,
                        bool shutdown) {
    std::lock_guard guard(slot.lock);
    if (slot.socket == NoSocket || slot.generation != generation || slot.shutdownWhenSent) {
        return false;
    }
    QueueTextLocked(slot, std::move(bytes));
    slot.shutdownWhenSent = slot.shutdownWhenSent || shutdown;
    return true;
}

void EndWhenSent(ClientSlot& slot, std::uint32_t generation) {
    std::lock_guard guard(slot.lock);
    if (slot.socket != NoSocket && slot.generation == generation) {
        slot.shutdownWhenSent = true;
    }
}

void WakeServer(ClientTable& table) {
    const int wake = table.wakeSocket.load();
    if (wake >= 0) {
        // An eventfd takes an eight-byte integer and adds it to its counter.
        const std::uint64_t one = 1;
        // A full counter already means "wake up", so a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
    }
}

// Call this before the helper thread starts; if the thread counted itself, WaitForHelpers could
// see 0 and return too early.
void BeginHelper(ClientTable& table) {
    std::lock_guard guard(table.helperLock);
    table.helperCount += 1;
}

void EndHelper(ClientTable& table) {
    std::lock_guard guard(table.helperLock);
    table.helperCount -= 1;
    table.helpersDone.notify_all();
}

void WaitForHelpers(ClientTable& table) {
    std::unique_lock guard(table.helperLock);
    table.helpersDone.wait(guard, [&table] { return table.helperCount == 0; });
}

SharedBytes MakeBytes(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

void PublishAccessToken(ClientTable& table, std::string_view stored) {
    std::lock_guard guard(table.accessLock);
    if (table.accessToken != stored) {
        table.accessToken = std::string(stored);
    }
}

void PublishSensorCount(ClientTable& table, int count) { table.sensorCount.store(count); }

static std::string PublishedToken(ClientTable& table) {
    std::lock_guard guard(table.accessLock);
    return table.accessToken;
}

bool AccessRequired(ClientTable& table) { return !PublishedToken(table).empty(); }

// Both tests use one copy of the token, so a change published in between cannot mix old and new. A
// request that presents nothing is refused once a token is set.
bool AccessGranted(ClientTable& table, std::optional<std::string_view> presented) {
    const std::string stored = PublishedToken(table);
    if (stored.empty()) {
        return true;
    }
    return presented && AccessTokenMatches(stored, *presented);
}

std::array<int, SlotStateCount> CountSlotStates(ClientTable& table) {
    std::array<int, SlotStateCount> counts{};
    for (ClientSlot& slot : table.slots) {
        std::lock_guard guard(slot.lock);
        const auto state = static_cast<std::size_t>(slot.state);
        // Freed slots are also Idle, so the socket test keeps them out of that count.
        if (slot.socket != NoSocket && state < counts.size()) {
            counts[state] += 1;
        }
    }
    return counts;
}
