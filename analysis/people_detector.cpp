// People from depth: height map and heads.
#include "analysis/people_detector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

// Ring cells this much above a head's top are a wall, a pillar, a cabinet's side or a raised
// hand beside the head, not a rival head: they do not count against its shoulders. Within the
// head's own radius nothing may be higher than its top: a body keeps a wall or a pillar at
// least its own radius away, and the highest cells of noise thrown off a wall lie right next
// to it.
constexpr float TallerThanRival = 100;
// Head cells: within headRadius of the top and at most this far below it.
constexpr float HeadCapDepth = 150;
// A raised hand is held at most this far above the head.
constexpr float HandAboveHead = 500;
// The sensors a height map tells apart as the owners of its cells.
constexpr std::size_t MaxOwnedSensors = 256;
// A cell whose top is a point from this close to an image's edge, in pixels, is at the view's
// edge: the highest point of a head whose centre is out of view lies at the edge, give or take
// the noise of the measurements.
constexpr int ViewEdgePixels = 3;

void CollectRoomPoints(const std::vector<std::unique_ptr<Sensor>>& sensors,
                       std::vector<RoomPoints>& out) {
    out.clear();
    for (const auto& slot : sensors) {
        // The pipeline makes the points of the sensors it draws (as for the zones' counts).
        if (!slot || !slot->IsEnabled || !slot->IsVisible || slot->awaitingFirstFrame) {
            continue;
        }
        const Sensor& sensor = *slot;
        const std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(
                                      sensor.pointFrame.width * sensor.pointFrame.height, 0)),
                                  sensor.pointFrame.points.size());
        out.push_back({sensor.pointFrame.points.data(), count, sensor.LocationX, sensor.LocationY,
                       sensor.LocationZ, sensor.pointFrame.width, sensor.pointFrame.height});
    }
}

// Marks the cells whose top is a point within ViewEdgePixels of the edge of its image: at the
// left or right edge a head is cut by the edge of the view; near any edge a walker is about to
// leave it.
static void MarkViewEdges(std::span<const RoomPoints> sensors, HeightMap& map) {
    map.viewEdge.assign(map.heights.size(), 0);
    const float inverse = 1.0f / map.cellSize;
    for (const RoomPoints& sensor : sensors) {
        const int width = sensor.width, height = sensor.height;
        if (width <= 2 * ViewEdgePixels || height <= 2 * ViewEdgePixels ||
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > sensor.count) {
            continue;
        }
        const auto mark = [&](int u, int v, std::uint8_t edge) {
            const Point3& p = sensor.points[static_cast<std::size_t>(v) * width + u];
            const float z = p.z + sensor.dz;
            const auto c = static_cast<std::int64_t>((p.x + sensor.dx - map.originX) * inverse);
            const auto r = static_cast<std::int64_t>((p.y + sensor.dy - map.originY) * inverse);
            // Not a number fails every comparison.
            if (!(c >= 0 && r >= 0 && c < map.columns && r < map.rows)) {
                return;
            }
            const auto k = static_cast<std::size_t>(r * map.columns + c);
            if (map.heights[k] == z) {
                map.viewEdge[k] |= edge;
            }
        };
        // Only the left and right edges cut heads. Near the bottom edge a camera looking down
        // steeply sees the top of a head from its edge rows while the head is well in view, and
        // the top edge looks far across the room, above the heads. Walkers leave the view
        // through any of them.
        for (int v = 0; v < height; ++v) {
            for (int u = 0; u < ViewEdgePixels; ++u) {
                mark(u, v, HeightMap::SideEdge);
                mark(width - 1 - u, v, HeightMap::SideEdge);
            }
        }
        for (int v = 0; v < ViewEdgePixels; ++v) {
            for (int u = 0; u < width; ++u) {
                mark(u, v, HeightMap::OtherEdge);
                mark(u, height - 1 - v, HeightMap::OtherEdge);
            }
        }
    }
}

void BuildHeightMap(std::span<const RoomPoints> sensors, const DepthPeopleParameters& parameters,
                    HeightMap& map) {
    std::size_t total = 0;
    for (const RoomPoints& sensor : sensors) {
        total += sensor.count;
    }
    // Staging keeps the room points in the height band, so the second pass reads only those.
    map.points.resize(total * 3);
    map.cameras.clear();
    map.pointEnds.clear();
    float* out = map.points.data();
    float minX = std::numeric_limits<float>::max(), maxX = std::numeric_limits<float>::lowest();
    float minY = minX, maxY = maxX;
    const float low = parameters.lowestPoint, high = parameters.highestPoint;
    for (std::size_t s = 0; s < sensors.size(); ++s) {
        const RoomPoints& sensor = sensors[s];
        map.cameras.insert(map.cameras.end(), {sensor.dx, sensor.dy, sensor.dz});
        for (std::size_t i = 0; i < sensor.count; ++i) {
            const Point3& p = sensor.points[i];
            const float z = p.z + sensor.dz;
            // Not a number (no measurement) fails both comparisons.
            if (!(z >= low && z <= high)) {
                continue;
            }
            const float x = p.x + sensor.dx;
            const float y = p.y + sensor.dy;
            if (!(std::abs(x) < 1e7f && std::abs(y) < 1e7f)) {
                continue;
            }
            out[0] = x;
            out[1] = y;
            out[2] = z;
            out += 3;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
        map.pointEnds.push_back(static_cast<std::size_t>(out - map.points.data()) / 3);
    }
    const std::size_t kept = static_cast<std::size_t>(out - map.points.data()) / 3;
    const float cell = parameters.cellSize;
    map.cellSize = cell;
    if (kept == 0) {
        map.columns = map.rows = 0;
        map.heights.clear();
        map.owners.clear();
        map.viewEdge.clear();
        return;
    }
    map.originX = std::floor(minX / cell) * cell;
    map.originY = std::floor(minY / cell) * cell;
    const auto most = static_cast<std::int64_t>(std::max(parameters.gridCellsMost, 1));
    auto columns = static_cast<std::int64_t>((maxX - map.originX) / cell) + 1;
    auto rows = static_cast<std::int64_t>((maxY - map.originY) / cell) + 1;
    columns = std::clamp<std::int64_t>(columns, 1, most);
    rows = std::clamp<std::int64_t>(rows, 1, std::max<std::int64_t>(most / columns, 1));
    map.columns = static_cast<std::int32_t>(columns);
    map.rows = static_cast<std::int32_t>(rows);
    map.heights.assign(static_cast<std::size_t>(columns * rows), HeightMap::EmptyCell);
    float* heights = map.heights.data();
    const float inverse = 1.0f / cell;
    const float* p = map.points.data();
    if (sensors.size() < 2) {
        map.owners.clear();
        for (std::size_t i = 0; i < kept; ++i, p += 3) {
            const auto c = static_cast<std::int64_t>((p[0] - map.originX) * inverse);
            const auto r = static_cast<std::int64_t>((p[1] - map.originY) * inverse);
            if (c < 0 || r < 0 || c >= columns || r >= rows) {
                continue; // cut off by the cell limit
            }
            float& h = heights[r * columns + c];
            h = std::max(h, p[2]);
        }
        MarkViewEdges(sensors, map);
        return;
    }
    map.owners.assign(static_cast<std::size_t>(columns * rows), 0);
    std::uint8_t* owners = map.owners.data();
    std::size_t begin = 0;
    for (std::size_t s = 0; s < sensors.size(); ++s) {
        const std::size_t end = map.pointEnds[s];
        // Sensors beyond the last that can be told apart count as the last.
        const auto owner = static_cast<std::uint8_t>(std::min(s, MaxOwnedSensors - 1));
        for (std::size_t i = begin; i < end; ++i, p += 3) {
            const auto c = static_cast<std::int64_t>((p[0] - map.originX) * inverse);
            const auto r = static_cast<std::int64_t>((p[1] - map.originY) * inverse);
            if (c < 0 || r < 0 || c >= columns || r >= rows) {
                continue;
            }
            const std::int64_t k = r * columns + c;
            if (p[2] > heights[k]) {
                heights[k] = p[2];
                owners[k] = owner;
            }
        }
        begin = end;
    }
    MarkViewEdges(sensors, map);
}

namespace {

// What the window around a head top holds.
struct HeadWindow {
    bool highest = true;          // no rival cell within the head radius is higher
    int headCells = 0;            // cells near the top within the head radius
    int shoulderCells = 0;        // ring cells at shoulder height
    int rivalCells = 0;           // ring cells at head height
    unsigned shoulderSectors = 0; // the eighths of the ring (centred on the axes) with shoulders
    // The same without the ring cells whose top is a point at the side edge of its camera's
    // image: where a view cuts a body, the cut falls away from the body's top like shoulders.
    int shoulderCellsInView = 0;
    unsigned shoulderSectorsInView = 0;
    double sumX = 0, sumY = 0; // cell centres of the head cells
};

// The eighth of the plane around the origin that (dx, dy) lies in, the eighths centred on the
// axes and diagonals, counter-clockwise from +x.
unsigned SectorOf(float dx, float dy) {
    const float turn = std::atan2(dy, dx) * (4 / 3.14159265f); // -4 .. 4
    return static_cast<unsigned>(static_cast<int>(std::lround(turn)) + 8) % 8;
}

// Whether the cell at (dx, dy) from a head at (headX, headY) lies beyond the head as the camera
// that gave the cell's top sees it. Where a far camera looks past a head's edge, its pixels mix
// the head's depth with what lies behind, and their points fall behind the head at about its
// height: not a rival beside it.
bool BeyondHeadFromCamera(const HeightMap& map, std::size_t cellIndex, float headX, float headY,
                          float dx, float dy, float radius) {
    const std::size_t camera = map.owners.empty() ? 0 : map.owners[cellIndex];
    if (camera * 3 + 2 >= map.cameras.size()) {
        return false;
    }
    const float towardX = map.cameras[camera * 3] - headX;
    const float towardY = map.cameras[camera * 3 + 1] - headY;
    const float along = dx * towardX + dy * towardY;
    if (along >= 0) {
        return false;
    }
    // Within the head's shadow: no farther from the line of sight through its top than its
    // radius.
    const float across = dx * towardY - dy * towardX;
    return across * across <= radius * radius * (towardX * towardX + towardY * towardY);
}

// Whether a neighbour of the cell (column, row) lies above low and at most at high: a raised
// hand or arm beside a head. The points at an arm's outline mix its depth with what lies behind
// it and fall at any height in between: a fringe, not a rival head. (A wall or a door leaf
// rises higher; the noise in front of it is no head, and still counts as a rival.)
bool NextToRaisedArm(const HeightMap& map, int column, int row, float low, float high) {
    for (int r = std::max(row - 1, 0); r <= std::min(row + 1, map.rows - 1); ++r) {
        for (int c = std::max(column - 1, 0); c <= std::min(column + 1, map.columns - 1); ++c) {
            const float v = map.heights[static_cast<std::size_t>(r) * map.columns + c];
            if (v > low && v <= high) {
                return true;
            }
        }
    }
    return false;
}

HeadWindow LookAround(const HeightMap& map, const DepthPeopleParameters& parameters, int column,
                      int row) {
    HeadWindow w;
    const float cell = map.cellSize;
    const float h = map.heights[static_cast<std::size_t>(row) * map.columns + column];
    const int reach = static_cast<int>(std::ceil(parameters.shoulderOuter / cell));
    const float head2 = parameters.headRadius * parameters.headRadius;
    const float inner2 = parameters.shoulderInner * parameters.shoulderInner;
    const float outer2 = parameters.shoulderOuter * parameters.shoulderOuter;
    const float rivalTop = h + TallerThanRival;
    const float shoulderTop = h - parameters.shoulderDropLeast;
    const float shoulderBottom = h - parameters.shoulderDropMost;
    const int r0 = std::max(row - reach, 0), r1 = std::min(row + reach, map.rows - 1);
    const int c0 = std::max(column - reach, 0), c1 = std::min(column + reach, map.columns - 1);
    const float headX = map.originX + (static_cast<float>(column) + 0.5f) * cell;
    const float headY = map.originY + (static_cast<float>(row) + 0.5f) * cell;
    for (int r = r0; r <= r1; ++r) {
        const float dy = static_cast<float>(r - row) * cell;
        const float* line = map.heights.data() + static_cast<std::size_t>(r) * map.columns;
        for (int c = c0; c <= c1; ++c) {
            const float v = line[c];
            if (v == HeightMap::EmptyCell) {
                continue;
            }
            const float dx = static_cast<float>(c - column) * cell;
            const float d2 = dx * dx + dy * dy;
            if (d2 <= head2) {
                if (v > h) {
                    w.highest = false;
                }
                if (v >= h - HeadCapDepth && v <= h) {
                    w.headCells += 1;
                    w.sumX += c;
                    w.sumY += r;
                }
            } else if (d2 >= inner2 && d2 <= outer2) {
                const std::size_t k = static_cast<std::size_t>(r) * map.columns + c;
                if (v >= shoulderBottom && v <= shoulderTop) {
                    const unsigned sector = 1u << SectorOf(dx, dy);
                    w.shoulderCells += 1;
                    w.shoulderSectors |= sector;
                    if (map.viewEdge.empty() || (map.viewEdge[k] & HeightMap::SideEdge) == 0) {
                        w.shoulderCellsInView += 1;
                        w.shoulderSectorsInView |= sector;
                    }
                } else if (v > shoulderTop && v <= rivalTop &&
                           !BeyondHeadFromCamera(map, k, headX, headY, dx, dy,
                                                 parameters.headRadius) &&
                           !NextToRaisedArm(map, c, r, rivalTop, h + HandAboveHead)) {
                    w.rivalCells += 1;
                }
            }
        }
    }
    return w;
}

// The highest cell within reach of a detection that is outside its head, nearer to it than to
// any other head, and not a wall above the head.
float HandHeight(const HeightMap& map, const DepthPeopleParameters& parameters,
                 const std::vector<PersonDetection>& detections, std::size_t index) {
    const PersonDetection& d = detections[index];
    const float cell = map.cellSize;
    // Cells whose centre lies within a cell of the head's edge still hold head points.
    const float inner = parameters.headRadius + cell;
    const float inner2 = inner * inner;
    const float reach2 = parameters.reach * parameters.reach;
    const float top = d.headHeight + HandAboveHead;
    const int span = static_cast<int>(std::ceil(parameters.reach / cell));
    const int column = static_cast<int>((d.x - map.originX) / cell);
    const int row = static_cast<int>((d.y - map.originY) / cell);
    float best = 0;
    for (int r = std::max(row - span, 0); r <= std::min(row + span, map.rows - 1); ++r) {
        for (int c = std::max(column - span, 0); c <= std::min(column + span, map.columns - 1);
             ++c) {
            const float v = map.heights[static_cast<std::size_t>(r) * map.columns + c];
            if (v <= best || v > top) {
                continue;
            }
            const float x = map.originX + (static_cast<float>(c) + 0.5f) * cell;
            const float y = map.originY + (static_cast<float>(r) + 0.5f) * cell;
            const float d2 = (x - d.x) * (x - d.x) + (y - d.y) * (y - d.y);
            if (d2 <= inner2 || d2 > reach2) {
                continue;
            }
            bool nearest = true;
            for (std::size_t k = 0; k < detections.size() && nearest; ++k) {
                const PersonDetection& o = detections[k];
                nearest = k == index || (x - o.x) * (x - o.x) + (y - o.y) * (y - o.y) >= d2;
            }
            if (nearest) {
                best = v;
            }
        }
    }
    return best;
}

// Calls visit(cell index) for each head cell of the head whose top is the cell (column, row):
// within the head radius, at most HeadCapDepth below the top and not above it. Stops when visit
// returns false; returns false then, true when every cell was visited.
template <class Visit>
bool ForEachHeadCell(const HeightMap& map, const DepthPeopleParameters& parameters, int column,
                     int row, Visit visit) {
    const float cell = map.cellSize;
    const float h = map.heights[static_cast<std::size_t>(row) * map.columns + column];
    const int reach = static_cast<int>(std::ceil(parameters.headRadius / cell));
    const float head2 = parameters.headRadius * parameters.headRadius;
    for (int r = std::max(row - reach, 0); r <= std::min(row + reach, map.rows - 1); ++r) {
        for (int c = std::max(column - reach, 0); c <= std::min(column + reach, map.columns - 1);
             ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * map.columns + c;
            const float v = map.heights[k];
            const float ox = static_cast<float>(c - column) * cell;
            const float oy = static_cast<float>(r - row) * cell;
            if (v == HeightMap::EmptyCell || ox * ox + oy * oy > head2 || v < h - HeadCapDepth ||
                v > h) {
                continue;
            }
            if (!visit(k)) {
                return false;
            }
        }
    }
    return true;
}

// How far the head whose top is the cell (column, row) shows toward the cameras that saw its
// cells: the mean over its head cells of each cell's camera's pull, headSideShift times sin² of
// the angle between straight down and the line from the camera to the top, toward the camera.
void HeadSideShift(const HeightMap& map, const DepthPeopleParameters& parameters, int column,
                   int row, float& shiftX, float& shiftY) {
    shiftX = shiftY = 0;
    const float cell = map.cellSize;
    const float h = map.heights[static_cast<std::size_t>(row) * map.columns + column];
    const float x = map.originX + (static_cast<float>(column) + 0.5f) * cell;
    const float y = map.originY + (static_cast<float>(row) + 0.5f) * cell;
    const auto pull = [&](std::size_t camera, float& px, float& py) {
        px = py = 0;
        if (camera * 3 + 2 >= map.cameras.size()) {
            return;
        }
        const float dx = map.cameras[camera * 3] - x, dy = map.cameras[camera * 3 + 1] - y;
        const float dz = map.cameras[camera * 3 + 2] - h;
        const float level2 = dx * dx + dy * dy;
        if (dz <= 0 || level2 < 1) {
            return; // a camera below the head or right above it sees it all around
        }
        const float shift = parameters.headSideShift * level2 / (level2 + dz * dz);
        const float level = std::sqrt(level2);
        px = shift * dx / level;
        py = shift * dy / level;
    };
    if (map.owners.empty()) {
        pull(0, shiftX, shiftY);
        return;
    }
    int cells = 0;
    ForEachHeadCell(map, parameters, column, row, [&](std::size_t k) {
        float px = 0, py = 0;
        pull(map.owners[k], px, py);
        shiftX += px;
        shiftY += py;
        ++cells;
        return true;
    });
    if (cells > 0) {
        shiftX /= static_cast<float>(cells);
        shiftY /= static_cast<float>(cells);
    }
}

// Whether one camera gave every head cell of the head whose top is the cell (column, row).
bool SeenByOneCamera(const HeightMap& map, const DepthPeopleParameters& parameters, int column,
                     int row) {
    if (map.owners.empty()) {
        return true;
    }
    const std::size_t top = static_cast<std::size_t>(row) * map.columns + column;
    // Stops at the first head cell another camera gave.
    return ForEachHeadCell(map, parameters, column, row,
                           [&](std::size_t k) { return map.owners[k] == map.owners[top]; });
}

// Whether the head whose top is the cell (column, row) is cut by the edge of the view: its top
// is a point at the edge of its camera's image (its centre is out of that view, and the part in
// view is not where the head is), and no other camera gave any of its head cells.
bool CutByViewEdge(const HeightMap& map, const DepthPeopleParameters& parameters, int column,
                   int row) {
    const std::size_t top = static_cast<std::size_t>(row) * map.columns + column;
    return !map.viewEdge.empty() && (map.viewEdge[top] & HeightMap::SideEdge) != 0 &&
           SeenByOneCamera(map, parameters, column, row);
}

// Whether the head whose top is the cell (column, row) has its shoulders only thanks to ring
// cells at the side edge of one camera's view, which alone saw the head: the body of someone
// beside the view, near the camera, head out of the image, cut by its edge. The top of what
// is in view, a shoulder, stands above the cut.
bool ShouldersOnlyAtViewEdge(const HeightMap& map, const DepthPeopleParameters& parameters,
                             const HeadWindow& w, int column, int row) {
    const bool inView = w.shoulderCellsInView >= parameters.shoulderCellsLeast &&
                        std::popcount(w.shoulderSectorsInView) >= parameters.shoulderSectorsLeast;
    return !inView && SeenByOneCamera(map, parameters, column, row);
}

// Whether a cell at the edge of a view lies within reach of the cell (column, row), with no
// other camera seeing anything there (then the edge of one view lies inside another).
bool NearViewEdge(const HeightMap& map, float reach, int column, int row) {
    if (map.viewEdge.empty()) {
        return false;
    }
    const float cell = map.cellSize;
    const int span = static_cast<int>(std::ceil(reach / cell));
    const float reach2 = reach * reach;
    bool edge = false;
    int owner = -1; // the camera of the edge; -2 once two cameras were seen
    for (int r = std::max(row - span, 0); r <= std::min(row + span, map.rows - 1); ++r) {
        for (int c = std::max(column - span, 0); c <= std::min(column + span, map.columns - 1);
             ++c) {
            const float ox = static_cast<float>(c - column) * cell;
            const float oy = static_cast<float>(r - row) * cell;
            const std::size_t k = static_cast<std::size_t>(r) * map.columns + c;
            if (ox * ox + oy * oy > reach2 || map.heights[k] == HeightMap::EmptyCell) {
                continue;
            }
            edge = edge || map.viewEdge[k] != 0;
            if (!map.owners.empty()) {
                const int o = map.owners[k];
                owner = owner == -1 || owner == o ? o : -2;
            }
        }
    }
    return edge && owner != -2;
}

} // namespace

void FindHeads(HeightMap& map, const DepthPeopleParameters& parameters,
               std::vector<PersonDetection>& detections) {
    detections.clear();
    map.candidates.clear();
    const int columns = map.columns, rows = map.rows;
    const float* heights = map.heights.data();
    const float lowest = parameters.headLowest, highest = parameters.headHighest;
    // Cells in the head band that are the highest of their 3 x 3 neighbours (on a tie, the
    // first in memory order wins), cheap enough to scan every cell.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * columns + c;
            const float h = heights[i];
            if (!(h >= lowest && h <= highest)) {
                continue;
            }
            bool top = true;
            for (int dr = -1; dr <= 1 && top; ++dr) {
                const int rr = r + dr;
                if (rr < 0 || rr >= rows) {
                    continue;
                }
                for (int dc = -1; dc <= 1; ++dc) {
                    const int cc = c + dc;
                    if (cc < 0 || cc >= columns || (dr == 0 && dc == 0)) {
                        continue;
                    }
                    const float v = heights[static_cast<std::size_t>(rr) * columns + cc];
                    const bool before = dr < 0 || (dr == 0 && dc < 0);
                    if (v > h || (before && v == h)) {
                        top = false;
                        break;
                    }
                }
            }
            if (top) {
                map.candidates.push_back(static_cast<std::int32_t>(i));
            }
        }
    }
    for (const std::int32_t i : map.candidates) {
        const int r = i / columns, c = i % columns;
        const HeadWindow w = LookAround(map, parameters, c, r);
        if (!w.highest || w.headCells < parameters.headCellsLeast ||
            w.shoulderCells < parameters.shoulderCellsLeast ||
            std::popcount(w.shoulderSectors) < parameters.shoulderSectorsLeast ||
            static_cast<float>(w.rivalCells) >
                parameters.rivalShare * static_cast<float>(w.shoulderCells)) {
            continue;
        }
        if (w.headCells <= parameters.cutHeadCellsMost && CutByViewEdge(map, parameters, c, r)) {
            continue;
        }
        if (ShouldersOnlyAtViewEdge(map, parameters, w, c, r)) {
            continue;
        }
        PersonDetection d;
        d.x = map.originX + (static_cast<float>(w.sumX / w.headCells) + 0.5f) * map.cellSize;
        d.y = map.originY + (static_cast<float>(w.sumY / w.headCells) + 0.5f) * map.cellSize;
        float shiftX = 0, shiftY = 0;
        HeadSideShift(map, parameters, c, r, shiftX, shiftY);
        d.x -= shiftX;
        d.y -= shiftY;
        d.headHeight = heights[i];
        d.headCells = w.headCells;
        d.atViewEdge = NearViewEdge(map, parameters.viewEdgeReach, c, r);
        detections.push_back(d);
    }
    // The strongest head of a neighbourhood stays: a raised hand or a shoulder top is smaller
    // than the head beside it.
    std::sort(detections.begin(), detections.end(),
              [](const PersonDetection& a, const PersonDetection& b) {
                  if (a.headCells != b.headCells) {
                      return a.headCells > b.headCells;
                  }
                  if (a.headHeight != b.headHeight) {
                      return a.headHeight > b.headHeight;
                  }
                  return a.x != b.x ? a.x < b.x : a.y < b.y;
              });
    const float separation2 = parameters.separation * parameters.separation;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < detections.size(); ++k) {
        bool alone = true;
        for (std::size_t j = 0; j < kept && alone; ++j) {
            const float dx = detections[k].x - detections[j].x;
            const float dy = detections[k].y - detections[j].y;
            alone = dx * dx + dy * dy >= separation2;
        }
        if (alone) {
            detections[kept++] = detections[k];
        }
    }
    detections.resize(kept);
    for (std::size_t k = 0; k < detections.size(); ++k) {
        detections[k].handHeight = HandHeight(map, parameters, detections, k);
    }
}

bool PlaceSeenEmpty(const HeightMap& map, const DepthPeopleParameters& parameters, float x, float y,
                    float headHeight) {
    if (map.columns == 0 || !(std::abs(x) < 1e7f && std::abs(y) < 1e7f)) {
        return false;
    }
    const float cell = map.cellSize;
    const int column = static_cast<int>(std::floor((x - map.originX) / cell));
    const int row = static_cast<int>(std::floor((y - map.originY) / cell));
    const int span = static_cast<int>(std::ceil(parameters.headRadius / cell));
    // Lower than any head the person could have: a seated person keeps the place taken.
    const float limit = std::min(headHeight, parameters.headLowest) - parameters.shoulderDropMost;
    // Well above the person's head lies something else: a wall, a door leaf, a cabinet's side.
    // It neither takes the place nor shows it empty.
    const float above = headHeight + TallerThanRival;
    int seen = 0;
    int cells = (2 * span + 1) * (2 * span + 1);
    for (int r = row - span; r <= row + span; ++r) {
        for (int c = column - span; c <= column + span; ++c) {
            if (r < 0 || c < 0 || r >= map.rows || c >= map.columns) {
                continue;
            }
            const float v = map.heights[static_cast<std::size_t>(r) * map.columns + c];
            if (v > above) {
                cells -= 1;
                continue;
            }
            if (v == HeightMap::EmptyCell) {
                continue;
            }
            if (v > limit) {
                return false;
            }
            seen += 1;
        }
    }
    return cells > 0 && seen * 4 >= cells;
}
