// Recording where people stood per minute on a coarse floor grid.
#include "analysis/presence_map.h"

#include "analysis/zone_history.h"

#include <algorithm>
#include <cmath>

static std::size_t PresenceSlotOf(std::int64_t minute) {
    // The remainder keeps the sign of the minute, so minute -1 gives -1 and is moved up to the
    // last slot.
    const std::int64_t slot = minute % PresenceMinutes;
    return static_cast<std::size_t>(slot < 0 ? slot + PresenceMinutes : slot);
}

// The floats are compared exactly, so a NaN scale or offset never matches itself and the grid is
// rebuilt on every call.
static bool SameMap(const PresenceMap& presence, const View& view) {
    return presence.mapZoom == view.MapZoom && presence.mapShiftX == view.MapShiftX &&
           presence.mapShiftY == view.MapShiftY && presence.mapWidth == view.MapWidth &&
           presence.mapHeight == view.MapHeight;
}

void FitPresenceGrid(PresenceMap& presence, const View& view) {
    // The check for empty minutes makes the first call build the slots even if the view happens to
    // equal the map's initial fields.
    if (SameMap(presence, view) && !presence.minutes.empty()) {
        return;
    }
    presence.mapZoom = view.MapZoom;
    presence.mapShiftX = view.MapShiftX;
    presence.mapShiftY = view.MapShiftY;
    presence.mapWidth = view.MapWidth;
    presence.mapHeight = view.MapHeight;
    // A negative time means no previous run, so the next RecordPresence only starts the clock.
    presence.lastRunMillis = -1;
    presence.minutes.assign(static_cast<std::size_t>(PresenceMinutes), PresenceMinute{});
    const std::int32_t width = std::max(view.MapWidth, 0);
    const std::int32_t height = std::max(view.MapHeight, 0);
    // These views still get their minute slots, but without cells: the zero cellSize makes
    // RecordPresence return early, and zero columns and rows give SumPresence empty totals.
    if (view.MapZoom == 0 || !std::isfinite(view.MapZoom) || width == 0 || height == 0) {
        presence.cellSize = 0;
        presence.columns = 0;
        presence.rows = 0;
        return;
    }
    // Square cells of at least PresenceCellPixels map pixels, at most PresenceMaxCells a side.
    const std::int32_t longer = std::max(width, height);
    // The division rounds up so that the longer side never needs more than PresenceMaxCells cells.
    const std::int32_t cellPixels =
        std::max(PresenceCellPixels, (longer + PresenceMaxCells - 1) / PresenceMaxCells);
    const float zoom = std::fabs(view.MapZoom);
    presence.cellSize = static_cast<float>(cellPixels) / zoom;
    // Rounds up so a part cell at the edge counts: 330 pixels in cells of 8 give 42 columns, the
    // last covering 2 pixels.
    presence.columns = (width + cellPixels - 1) / cellPixels;
    presence.rows = (height + cellPixels - 1) / cellPixels;
    // The room point of the map's corner with the smallest coordinates (a negative zoom
    // mirrors the map).
    const float left = (0.0F - view.MapShiftX) / view.MapZoom; // never -0
    // With zoom -0.02, shift 160 and width 320, left is 8000 and right is -8000, so the origin
    // becomes -8000.
    const float right = (static_cast<float>(width) - view.MapShiftX) / view.MapZoom;
    const float top = (0.0F - view.MapShiftY) / view.MapZoom;
    const float bottom = (static_cast<float>(height) - view.MapShiftY) / view.MapZoom;
    presence.originX = std::min(left, right);
    presence.originY = std::min(top, bottom);
    const auto cells =
        static_cast<std::size_t>(presence.columns) * static_cast<std::size_t>(presence.rows);
    for (PresenceMinute& slot : presence.minutes) {
        slot.millis.assign(cells, 0);
    }
}

// The cell index under room point (x, y), or -1 off the grid.
static std::int64_t CellOf(const PresenceMap& presence, float x, float y) {
    // Floor, unlike a cast, sends a point half a cell before the origin to -1 instead of into
    // column 0.
    const float column = std::floor((x - presence.originX) / presence.cellSize);
    const float row = std::floor((y - presence.originY) / presence.cellSize);
    // Written as a negated test so that NaN coordinates fail it too, and done on floats so that
    // only values within the grid are converted to integers.
    if (!(column >= 0 && row >= 0 && column < static_cast<float>(presence.columns) &&
          row < static_cast<float>(presence.rows))) {
        return -1;
    }
    return static_cast<std::int64_t>(row) * presence.columns + static_cast<std::int64_t>(column);
}

void RecordPresence(PresenceMap& presence, const std::vector<Person>& people,
                    std::int64_t utcMillis) {
    if (presence.cellSize <= 0 || presence.minutes.empty()) {
        return;
    }
    const std::int64_t previous = presence.lastRunMillis;
    // Stored before the early return, so a run without people still moves the clock and the next
    // person is not credited with the empty time.
    presence.lastRunMillis = utcMillis;
    if (previous < 0 || utcMillis <= previous || people.empty()) {
        return;
    }
    const auto step =
        static_cast<std::uint32_t>(std::min(utcMillis - previous, MaxPresenceStepMillis));
    // The whole step counts towards the minute in which the run ends, even if it began in the one
    // before.
    const std::int64_t minute = MinuteOfMillis(utcMillis);
    PresenceMinute& slot = presence.minutes[PresenceSlotOf(minute)];
    // A slot is emptied only when a new minute first writes to it; until then its stamp tells
    // SumPresence which minute it holds.
    if (slot.minute != minute) {
        std::fill(slot.millis.begin(), slot.millis.end(), 0);
        slot.minute = minute;
    }
    for (const Person& person : people) {
        const std::int64_t cell = CellOf(presence, person.x, person.y);
        if (cell >= 0) {
            slot.millis[static_cast<std::size_t>(cell)] += step;
        }
    }
}

void SumPresence(const PresenceMap& presence, std::int64_t utcMillis, std::int64_t minutes,
                 std::vector<std::uint64_t>& totals) {
    const auto cells =
        static_cast<std::size_t>(presence.columns) * static_cast<std::size_t>(presence.rows);
    // Sized and zeroed before any return, so results from an earlier call never remain.
    totals.assign(cells, 0);
    if (presence.minutes.empty()) {
        return;
    }
    const std::int64_t now = MinuteOfMillis(utcMillis);
    const std::int64_t span = std::clamp<std::int64_t>(minutes, 1, PresenceMinutes);
    for (std::int64_t minute = now - span + 1; minute <= now; ++minute) {
        const PresenceMinute& slot = presence.minutes[PresenceSlotOf(minute)];
        // A differing stamp means the slot holds another minute, as when minutes 10 and 70 share
        // one, so its times must not be added.
        if (slot.minute != minute) {
            continue;
        }
        for (std::size_t cell = 0; cell < cells && cell < slot.millis.size(); ++cell) {
            totals[cell] += slot.millis[cell];
        }
    }
}
