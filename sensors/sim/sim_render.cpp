// Rendering the simulated room.
#include "sensors/sim/sim_render.h"

#include <algorithm>
#include <cmath>
#include <limits>

// BuildStaticView casts one ray per pixel at the empty room and its furniture and keeps the ray,
// the depth and the shade. RenderSimFrame starts each tick from that view, tests the people's
// shapes in the pixels they may cover, and then adds infrared falloff, noise and dropouts before
// filling the records and the header. The view has to be built first, and again when the picture
// size, the camera or the furniture changes. Random numbers depend on seed, tick and pixel index
// alone, so a frame can be rendered again with the same result. Lengths are in millimetres, and
// infinity marks a ray that met nothing.
constexpr float NoHit = std::numeric_limits<float>::infinity();
// Infrared return of a white surface facing the camera at 1 m, at IrGain 8.
constexpr float IrAtOneMetre = 12000;
// Added to every pixel, even one whose ray hit nothing, before the cutoff is applied.
constexpr float IrAmbient = 2;
// Chance per pixel at noise 1. It scales with the noise option, so noise 0.5 loses about one pixel
// in a thousand.
constexpr double RandomDropout = 0.002;
constexpr float HeadRadius = 110;
constexpr float NeckGap = 40;
constexpr float ArmRadius = 45;
constexpr float HandRadius = 55;
// Used for heads and hands, whatever albedo the person's body has.
constexpr float SkinAlbedo = 0.55f;

// The direction is not unit length. Since its camera z component is -1, the t of a hit is the
// depth along the camera axis, and t times the length of the direction is the distance. For camera
// direction (1, 0, -1) and t = 2000 the depth is 2000 and the distance about 2828. Rotating the
// ray into the room changes neither.
struct Ray {
    float ox, oy, oz; // origin
    float dx, dy, dz; // direction, camera z component -1
};

struct Hit {
    float t = NoHit;
    float nx = 0, ny = 0, nz = 0; // surface normal, unit length
    float albedo = 0;
};

// Lets the shapes be tested in any order. Hits at or behind the camera are dropped, and so is a
// NaN, because both comparisons fail for it; on a tie the earlier hit stays.
static void KeepNearer(Hit& best, float t, float nx, float ny, float nz, float albedo) {
    if (t > 0 && t < best.t) {
        best = {t, nx, ny, nz, albedo};
    }
}

// The room seen from inside: the first wall, floor or ceiling the ray leaves through.
static void HitRoomInside(const SimBox& room, const Ray& ray, Hit& best) {
    const float o[3] = {ray.ox, ray.oy, ray.oz};
    const float d[3] = {ray.dx, ray.dy, ray.dz};
    const float low[3] = {room.x0, room.y0, room.z0};
    const float high[3] = {room.x1, room.y1, room.z1};
    float tBest = NoHit;
    int axis = -1;
    // From inside the room a ray can leave through at most one plane per axis, the one it is
    // heading for. The smallest t among them is the exit.
    for (int i = 0; i < 3; ++i) {
        float t = NoHit;
        if (d[i] > 0) {
            t = (high[i] - o[i]) / d[i];
        } else if (d[i] < 0) {
            t = (low[i] - o[i]) / d[i];
        }
        if (t < tBest) {
            tBest = t;
            axis = i;
        }
    }
    if (axis < 0) {
        return;
    }
    float n[3] = {0, 0, 0};
    // The normal points back into the room, against the ray.
    n[axis] = d[axis] > 0 ? -1.0f : 1.0f;
    // The floor is darker than the walls and the ceiling.
    const float albedo = axis == 2 && d[2] < 0 ? 0.35f : (axis == 2 ? 0.8f : room.albedo);
    KeepNearer(best, tBest, n[0], n[1], n[2], albedo);
}

static void HitBox(const SimBox& box, const Ray& ray, Hit& best) {
    const float o[3] = {ray.ox, ray.oy, ray.oz};
    const float d[3] = {ray.dx, ray.dy, ray.dz};
    const float low[3] = {box.x0, box.y0, box.z0};
    const float high[3] = {box.x1, box.y1, box.z1};
    // Each axis limits the ray to the stretch between two planes; the box is hit if the three
    // stretches overlap. From x = 0, z = 2000 with direction (1, 0, -1), a box with x 1000 to 2000
    // and z 0 to 1200 gives 1000 to 2000 and 800 to 2000. The ray enters at the larger start,
    // 1000, so it meets the x face.
    float tNear = -NoHit, tFar = NoHit;
    int axis = -1;
    for (int i = 0; i < 3; ++i) {
        // A ray parallel to these faces either misses outright or is not limited by this axis.
        // Handling it here also avoids dividing by zero.
        if (d[i] == 0) {
            if (o[i] < low[i] || o[i] > high[i]) {
                return;
            }
            continue;
        }
        float t0 = (low[i] - o[i]) / d[i], t1 = (high[i] - o[i]) / d[i];
        // A ray running in the negative direction meets the high face first.
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        if (t0 > tNear) {
            tNear = t0;
            axis = i;
        }
        tFar = std::min(tFar, t1);
    }
    // The last condition also drops a box that lies behind the camera or encloses it.
    if (axis < 0 || tNear > tFar || tNear <= 0) {
        return;
    }
    float n[3] = {0, 0, 0};
    n[axis] = d[axis] > 0 ? -1.0f : 1.0f;
    KeepNearer(best, tNear, n[0], n[1], n[2], box.albedo);
}

// Puts the ray into the sphere's equation and solves the quadratic for t. With a unit direction
// straight at a centre 3000 away and radius 110, disc is 48400 and t is (6000 - 220) / 2 = 2890,
// the front of the sphere. A negative disc means the ray passes by.
static void HitSphere(float cx, float cy, float cz, float radius, float albedo, const Ray& ray,
                      Hit& best) {
    const float ox = ray.ox - cx, oy = ray.oy - cy, oz = ray.oz - cz;
    const float a = ray.dx * ray.dx + ray.dy * ray.dy + ray.dz * ray.dz;
    const float b = 2 * (ox * ray.dx + oy * ray.dy + oz * ray.dz);
    const float c = ox * ox + oy * oy + oz * oz - radius * radius;
    const float disc = b * b - 4 * a * c;
    if (disc < 0) {
        return;
    }
    // The smaller root is the near side; it is negative when the camera is inside the sphere,
    // which then counts as no hit.
    const float t = (-b - std::sqrt(disc)) / (2 * a);
    if (t <= 0 || t >= best.t) {
        return;
    }
    const float hx = ox + t * ray.dx, hy = oy + t * ray.dy, hz = oz + t * ray.dz;
    // The hit point relative to the centre has the length of the radius, so dividing by it gives a
    // unit normal.
    KeepNearer(best, t, hx / radius, hy / radius, hz / radius, albedo);
}

// A standing cylinder from z0 to z1 with its top cap.
static void HitCylinder(float cx, float cy, float radius, float z0, float z1, float albedo,
                        const Ray& ray, Hit& best) {
    const float ox = ray.ox - cx, oy = ray.oy - cy;
    const float a = ray.dx * ray.dx + ray.dy * ray.dy;
    // A vertical ray has no horizontal part, so the quadratic would divide by zero; such a ray can
    // meet just the cap.
    if (a > 0) {
        const float b = 2 * (ox * ray.dx + oy * ray.dy);
        const float c = ox * ox + oy * oy - radius * radius;
        const float disc = b * b - 4 * a * c;
        if (disc >= 0) {
            const float t = (-b - std::sqrt(disc)) / (2 * a);
            const float z = ray.oz + t * ray.dz;
            // The quadratic describes an endless cylinder, so the hit counts only between the two
            // ends.
            if (z >= z0 && z <= z1) {
                KeepNearer(best, t, (ox + t * ray.dx) / radius, (oy + t * ray.dy) / radius, 0,
                           albedo);
            }
        }
    }
    // The cap is a disc in the plane z1, which a horizontal ray does not cross. Side and cap are
    // both offered and KeepNearer picks the one in front.
    if (ray.dz != 0) {
        const float t = (z1 - ray.oz) / ray.dz;
        const float x = ox + t * ray.dx, y = oy + t * ray.dy;
        if (x * x + y * y <= radius * radius) {
            KeepNearer(best, t, 0, 0, 1, albedo);
        }
    }
}

void BuildStaticView(const Scene& scene, int width, int height, StaticView& view) {
    const Intrinsics k = SceneIntrinsics(scene.options, width, height);
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    view.width = width;
    view.height = height;
    for (auto* plane :
         {&view.rayX, &view.rayY, &view.rayZ, &view.rayLength, &view.depth, &view.shade}) {
        // Resizes as well as clears, so one view can be reused for another picture size.
        plane->assign(count, 0);
    }
    const Vector3& c = scene.cameraPosition;
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const Vector3 d = RotateVector(scene.cameraToRoom, PixelRay(k, u, v));
            const Ray ray{static_cast<float>(c.x), static_cast<float>(c.y),
                          static_cast<float>(c.z), static_cast<float>(d.x),
                          static_cast<float>(d.y), static_cast<float>(d.z)};
            Hit hit;
            HitRoomInside(scene.room, ray, hit);
            for (const SimBox& box : scene.furniture) {
                HitBox(box, ray, hit);
            }
            const std::size_t i = static_cast<std::size_t>(v) * width + u;
            const float length = std::sqrt(ray.dx * ray.dx + ray.dy * ray.dy + ray.dz * ray.dz);
            view.rayX[i] = ray.dx;
            view.rayY[i] = ray.dy;
            view.rayZ[i] = ray.dz;
            view.rayLength[i] = length;
            view.depth[i] = hit.t;
            // Shade is the albedo times the cosine between ray and normal; the division is needed
            // because the ray is not unit length. A surface of albedo 0.35 seen 60 degrees off its
            // normal gets 0.175. Distance and gain are left to RenderSimFrame, as the gain can
            // differ between frames.
            view.shade[i] =
                hit.t == NoHit
                    ? 0
                    : hit.albedo * std::abs(hit.nx * ray.dx + hit.ny * ray.dy + hit.nz * ray.dz) /
                          length;
        }
    }
}

// The shapes of one person at a tick, and the pixels they may cover.
struct PersonShape {
    SimPersonState state;
    float radius = 0, height = 0, albedo = 0;
    float handX = 0, handY = 0;
    // The defaults describe an empty range, with the end before the start.
    int u0 = 0, u1 = -1, v0 = 0, v1 = -1; // inclusive pixel bounds
};

static void BoundOnScreen(const Scene& scene, const Intrinsics& k, int width, int height,
                          PersonShape& shape) {
    // The margin has to hold a raised hand, which reaches radius + 60 + HandRadius, or radius +
    // 115, from the body's axis.
    const float reach = shape.radius + 350;
    const float top = std::max(shape.state.headHeight, shape.state.handHeight) + 100;
    double u0 = 1e9, u1 = -1e9, v0 = 1e9, v1 = -1e9;
    // The three bits of corner choose the side in x, the side in y, and floor or top: corner 5 is
    // +x, -y, top.
    for (int corner = 0; corner < 8; ++corner) {
        const Vector3 p{shape.state.x + ((corner & 1) ? reach : -reach) - scene.cameraPosition.x,
                        shape.state.y + ((corner & 2) ? reach : -reach) - scene.cameraPosition.y,
                        ((corner & 4) ? top : 0.0f) - scene.cameraPosition.z};
        const Vector3 q = RotateVector(scene.roomToCamera, p);
        if (-q.z < 1) { // the box reaches behind the camera: test every pixel
            shape.u0 = shape.v0 = 0;
            shape.u1 = width - 1;
            shape.v1 = height - 1;
            return;
        }
        // Points in front have a negative z, hence -q.z. Rows count downwards while camera y
        // points up, hence the minus in v.
        const double u = k.cx + k.fx * q.x / -q.z, v = k.cy - k.fy * q.y / -q.z;
        u0 = std::min(u0, u);
        u1 = std::max(u1, u);
        v0 = std::min(v0, v);
        v1 = std::max(v1, v);
    }
    // The limits differ on purpose so that a person outside the picture gets an empty range. At
    // width 320, a span of 400 to 450 becomes 320 to 319. Clamping before the cast also keeps huge
    // projections within int.
    shape.u0 = static_cast<int>(std::clamp(std::floor(u0), 0.0, static_cast<double>(width)));
    shape.u1 = static_cast<int>(std::clamp(std::ceil(u1), -1.0, static_cast<double>(width - 1)));
    shape.v0 = static_cast<int>(std::clamp(std::floor(v0), 0.0, static_cast<double>(height)));
    shape.v1 = static_cast<int>(std::clamp(std::ceil(v1), -1.0, static_cast<double>(height - 1)));
}

static void HitPerson(const PersonShape& shape, const Ray& ray, Hit& best) {
    const SimPersonState& s = shape.state;
    // For a height of 1700 the body ends at 1440 and the head spans 1480 to 1700, leaving the neck
    // gap between them.
    const float shoulder = shape.height - 2 * HeadRadius - NeckGap;
    HitCylinder(s.x, s.y, shape.radius, 0, shoulder, shape.albedo, ray, best);
    HitSphere(s.x, s.y, shape.height - HeadRadius, HeadRadius, SkinAlbedo, ray, best);
    if (s.handRaised) {
        // The arm starts 200 below the shoulder and ends at the centre of the hand, whose top is
        // at handHeight.
        HitCylinder(shape.handX, shape.handY, ArmRadius, shoulder - 200, s.handHeight - HandRadius,
                    shape.albedo, ray, best);
        HitSphere(shape.handX, shape.handY, s.handHeight - HandRadius, HandRadius, SkinAlbedo, ray,
                  best);
    }
}

static std::vector<PersonShape> PlacePeople(const Scene& scene, std::int64_t tick, int width,
                                            int height) {
    const Intrinsics k = SceneIntrinsics(scene.options, width, height);
    std::vector<PersonShape> shapes;
    for (std::size_t p = 0; p < scene.people.size(); ++p) {
        PersonShape shape;
        shape.state = PersonStateAt(scene, p, tick);
        shape.radius = scene.people[p].radius;
        shape.height = shape.state.headHeight; // lower while seated
        shape.albedo = scene.people[p].albedo;
        // A raised hand is held out to the right of the heading.
        const double heading = shape.state.direction * 3.14159265358979 / 180.0;
        // Heading 0 is +x and puts the hand towards -y; heading 90 is +y and puts it towards +x.
        // The extra 60 leaves 15 between the body and an arm of radius 45.
        shape.handX = shape.state.x + static_cast<float>(std::sin(heading)) * (shape.radius + 60);
        shape.handY = shape.state.y - static_cast<float>(std::cos(heading)) * (shape.radius + 60);
        BoundOnScreen(scene, k, width, height, shape);
        // People outside the picture are left out here, so the pixel loop does not visit them.
        if (shape.u1 >= shape.u0 && shape.v1 >= shape.v0) {
            shapes.push_back(shape);
        }
    }
    return shapes;
}

// A roughly normal number (mean 0, deviation 1) from 64 random bits: the sum of four 16-bit
// uniforms, rescaled.
static float NormalFromBits(std::uint64_t bits) {
    // Each part is below 65536, so the scaled sum lies from 0 to just under 4 with mean 2. Its
    // variance is 4/12, which the factor, the square root of 3, brings to 1. Results stay within
    // about 3.46 of zero.
    const float sum = static_cast<float>((bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) +
                                         ((bits >> 32) & 0xFFFF) + (bits >> 48));
    return (sum / 65536.0f - 2.0f) * 1.7320508f;
}

void MakeHumanRecords(const Scene& scene, std::int64_t tick, std::vector<HumanRecord>& records,
                      float& zMin, float& zMax) {
    records.clear();
    zMin = zMax = 0;
    const SimPose& pose = scene.options.pose;
    // Once MaxHumans records are written, the people further down the scene's list are left out.
    for (std::size_t p = 0; p < scene.people.size() && records.size() < MaxHumans; ++p) {
        const SimPersonState s = PersonStateAt(scene, p, tick);
        // With several cameras in the room, a person another camera sees is not reported here.
        if (!s.inView || (scene.places.size() > 1 && !PersonInCameraView(scene, 0, s))) {
            continue;
        }
        // The position is rotated in the floor plane only; heights are converted separately below
        // by subtracting LocationZ.
        const Vector3 sensor =
            RotateVector(scene.roomToSensor, {s.x - pose.LocationX, s.y - pose.LocationY, 0});
        float direction = s.direction - pose.AngleD;
        direction = std::fmod(direction, 360.0f);
        // fmod keeps the sign of its input: heading 10 with AngleD 180 gives -170, which becomes
        // 190.
        if (direction < 0) {
            direction += 360.0f;
        }
        HumanRecord record;
        record.id = s.id;
        record.x = static_cast<float>(sensor.x);
        record.y = static_cast<float>(sensor.y);
        record.direction = direction;
        // Heights are relative to the sensor, so a 1700 tall person under a sensor at 2750 gets
        // -1050.
        record.headHeight = s.headHeight - pose.LocationZ;
        record.handHeight = s.handHeight - pose.LocationZ;
        const float low = -pose.LocationZ;
        const float high = std::max(record.headHeight, record.handHeight);
        // The first record sets the range and later ones widen it. This relies on the record being
        // appended afterwards; with no records both limits stay 0.
        zMin = records.empty() ? low : std::min(zMin, low);
        zMax = records.empty() ? high : std::max(zMax, high);
        records.push_back(record);
    }
}

void RenderSimFrame(const Scene& scene, const StaticView& view, std::int64_t tick,
                    const SimCameraSettings& settings, SimFrame& frame) {
    const int width = view.width, height = view.height;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The old contents need no clearing, as the loop writes both values of every pixel.
    frame.depth.resize(count);
    frame.ir.resize(count);
    const std::vector<PersonShape> people = PlacePeople(scene, tick, width, height);
    const float noise = scene.options.noise;
    const float gain = static_cast<float>(settings.irGain) / 8.0f;
    const float cutoff = static_cast<float>(settings.lowSignalCutoff);
    // Mixing the tick before joining it with the seed gives each frame its own key.
    const std::uint64_t frameKey =
        MixBits(scene.options.seed ^ MixBits(static_cast<std::uint64_t>(tick)));
    const Ray origin{static_cast<float>(scene.cameraPosition.x),
                     static_cast<float>(scene.cameraPosition.y),
                     static_cast<float>(scene.cameraPosition.z),
                     0,
                     0,
                     0};
    for (int v = 0; v < height; ++v) {
        float previous = NoHit;
        for (int u = 0; u < width; ++u) {
            const std::size_t i = static_cast<std::size_t>(v) * width + u;
            Hit hit{view.depth[i], 0, 0, 0, 0};
            float shade = view.shade[i];
            for (const PersonShape& shape : people) {
                if (u < shape.u0 || u > shape.u1 || v < shape.v0 || v > shape.v1) {
                    continue;
                }
                Ray ray = origin;
                ray.dx = view.rayX[i];
                ray.dy = view.rayY[i];
                ray.dz = view.rayZ[i];
                Hit person;
                // Starting from the depth found so far makes HitPerson report nothing but surfaces
                // in front of it, including those of people tested earlier.
                person.t = hit.t;
                HitPerson(shape, ray, person);
                if (person.t < hit.t) {
                    hit = person;
                    shade = person.albedo *
                            std::abs(person.nx * ray.dx + person.ny * ray.dy + person.nz * ray.dz) /
                            view.rayLength[i];
                }
            }
            const std::uint64_t bits = MixBits(frameKey ^ (i * 0xD1B54A32D192ED03ull));
            const std::uint64_t more = MixBits(bits);
            const float t = hit.t;
            const float metres = t * view.rayLength[i] / 1000.0f;
            // The return falls with the square of the distance along the ray, not of the depth. A
            // shade of 0.8 at 2 m with gain 1 gives 12000 * 0.8 / 4 = 2400.
            float ir = t == NoHit ? 0 : IrAtOneMetre * shade * gain / (metres * metres);
            ir += IrAmbient +
                  noise * (ir * 0.03f * NormalFromBits(more) + 2.0f * NormalFromBits(bits >> 7));
            // Noise can push the value below zero or above 16 bits, so it is limited before the
            // cast.
            ir = std::clamp(ir, 0.0f, 65534.0f);
            frame.ir[i] = static_cast<std::uint16_t>(ir);
            // The top 53 bits scaled to the range from 0 up to, but not including, 1.
            const double chance = static_cast<double>(more >> 11) * (1.0 / 9007199254740992.0);
            // The first pixel of a row has no left neighbour and is compared with itself, so it
            // does not count as an edge.
            if (u == 0) {
                previous = t;
            }
            // Time-of-flight pixels that straddle a depth edge mix both returns and drop out.
            const bool edge = std::abs(t - previous) > 0.06f * std::min(t, previous);
            // Updated before the dropout test, so a lost pixel still serves as neighbour for the
            // next one.
            previous = t;
            // Range and cutoff apply even at noise 0; the two random losses do not. Both use the
            // same chance but opposite ends of it, so about half of the edge pixels go in addition
            // to the rare random ones.
            if (t > SimMaxRange || ir < cutoff || (noise > 0 && chance < RandomDropout * noise) ||
                (noise > 0 && edge && chance > 0.5)) {
                frame.depth[i] = NoMeasurement;
                continue;
            }
            // Noise grows with depth and with a weak return. At noise 1 and depth 2000 it is 8 for
            // an ir of 150 or more, and doubles at 37.5.
            const float sigma =
                noise * (2.0f + 0.003f * t) * std::sqrt(std::max(1.0f, 150.0f / ir));
            const float measured = std::clamp(t + sigma * NormalFromBits(bits), 0.0f, 65534.0f);
            frame.depth[i] = static_cast<std::uint16_t>(std::lround(measured));
        }
    }
    float zMin = 0, zMax = 0;
    if (settings.humans) {
        MakeHumanRecords(scene, tick, frame.humans, zMin, zMax);
    } else {
        // The frame may be reused, so the previous records have to go; the count in the header is
        // taken from this list afterwards.
        frame.humans.clear();
    }
    frame.header.width = static_cast<std::uint32_t>(width);
    frame.header.height = static_cast<std::uint32_t>(height);
    frame.header.humanCount = static_cast<std::uint32_t>(frame.humans.size());
    // Multiplying before the division keeps the part of a second that whole-number division would
    // otherwise lose.
    frame.header.timeMicros = static_cast<std::uint64_t>(tick) * 1000000 / SimTicksPerSecond;
    frame.header.zMin = zMin;
    frame.header.zMax = zMax;
}
