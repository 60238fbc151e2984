// People from depth against the running service: the simulator sends depth only (no people
// records), the service finds the walker with PeopleSource "depth", reports it in the status
// query near where the simulator's truth puts it, marks it on the map picture, and the zone on
// its path counts the entry and the exit and sends them as events.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { curl, liveCamera, run, Service, Sim, stopAll, waitUntil } from "./support.mjs";

let sim;
let service;
let truthFolder;
let sink;
// The events the service posted, parsed.
const events = [];

// The map as the service's defaults draw it (support.mjs): MapZoom 0.03, shifted by (160, 0).
const map = { zoom: 0.03, shiftX: 160, shiftY: 0 };

// The walker goes from x = -2000 to 2000 and back along y = 4000; the zone covers the middle.
const walk = { x1: -2000, x2: 2000, y: 4000 };
const zone = { Zone: "Middle", Enabled: true, X1: -500, X2: 500, Y1: 2500, Y2: 5500, Z1: 1000, Z2: 2300 };

before(async () => {
    truthFolder = mkdtempSync(path.join(tmpdir(), "dw_people_"));
    sink = createServer((request, response) => {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
            events.push(JSON.parse(body));
            response.end();
        });
    });
    await new Promise((resolve) => sink.listen(0, "127.0.0.1", resolve));
    sim = await Sim.start(0, ["--people", "0", "--walk", `${walk.x1},${walk.y},${walk.x2},${walk.y},1000`,
        "--no-people-records", "--truth", path.join(truthFolder, "truth.csv")]);
    service = await Service.start({
        config: {
            CONFIG: {
                PeopleSource: "depth", ZoneCount: 1, OutputTiming: 0,
                OutputURL: `http://127.0.0.1:${sink.address().port}/events`,
            },
            SENSOR_001: liveCamera(sim.port),
            ZONE_001: zone,
        },
    });
});

after(async () => {
    await stopAll(service, sim);
    await new Promise((resolve) => sink.close(resolve));
    rmSync(truthFolder, { recursive: true, force: true });
});

async function status() {
    const reply = await curl(service.port, "/json?[zones][humans]");
    if (reply.status !== 200) return null;
    const answer = JSON.parse(reply.body);
    return answer.humans === undefined ? null : answer;
}

// The map picture as raw RGB: width, height and bytes.
async function mapPicture() {
    const reply = await curl(service.port, "/tof_map.jpeg");
    assert.equal(reply.status, 200);
    const decoded = await run("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "info", "-f",
        "image2pipe", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    { binary: true, input: Buffer.from(reply.body, "latin1") });
    const size = decoded.stderr.match(/Video: mjpeg[^\n]*?, (\d+)x(\d+)/);
    assert.ok(size, `ffmpeg could not read the map: ${decoded.stderr}`);
    return { width: Number(size[1]), height: Number(size[2]), rgb: decoded.stdout };
}

// Pixels of the person marker's blue (0, 0, 255, blurred by JPEG) in the box of half-size
// reach around the map position of room point (x, y).
function markerPixels(picture, x, y, reach) {
    const cx = Math.trunc(map.zoom * x + map.shiftX);
    const cy = Math.trunc(map.zoom * y + map.shiftY);
    let found = 0;
    for (let py = Math.max(cy - reach, 0); py <= Math.min(cy + reach, picture.height - 1); py++) {
        for (let px = Math.max(cx - reach, 0); px <= Math.min(cx + reach, picture.width - 1); px++) {
            const i = (py * picture.width + px) * 3;
            const [r, g, b] = [picture.rgb[i], picture.rgb[i + 1], picture.rgb[i + 2]];
            if (b > 170 && r < 90 && g < 90) found++;
        }
    }
    return found;
}

// The walker's latest place in the truth file: x and y of the last line.
function latestTruth() {
    const lines = readFileSync(path.join(truthFolder, "truth.csv"), "utf8").trim().split("\n");
    const fields = lines[lines.length - 1].split(",");
    return { inView: fields[4] === "1", x: Number(fields[5]), y: Number(fields[6]) };
}

test("people found in depth: in the status query near the truth, on the map, counted by the zone, sent as events", async (t) => {
    const ids = new Set();
    let polls = 0;
    let largestError = 0;
    let mapChecked = false;
    let markerSeen = 0;
    const answer = await waitUntil(async () => {
        const now = await status();
        if (now === null) return false;
        const truth = latestTruth();
        polls += 1;
        // One walker is never two people.
        assert.ok(now.humans.length <= 1, `one walker, ${now.humans.length} people: ${JSON.stringify(now.humans)}`);
        const middle = now.zones[0];
        assert.ok(middle.humanCount >= 0 && middle.humanCount <= 1, `humanCount ${middle.humanCount}`);
        // Every entry is followed by its exit or still inside.
        assert.equal(middle.enter[0] - middle.exit[0], middle.humanCount);
        for (const person of now.humans) {
            ids.add(person.id);
            // Across the path the place is exact; along it the walker moves on while the answer
            // travels, 1 m/s.
            assert.ok(Math.abs(person.y - truth.y) < 150, `y ${person.y}, truth ${truth.y}`);
            assert.ok(person.x >= walk.x1 - 300 && person.x <= walk.x2 + 300, `x ${person.x}`);
            assert.ok(person.headHeight > 1500 && person.headHeight < 2000, `head ${person.headHeight}`);
            largestError = Math.max(largestError, Math.abs(person.x - truth.x));
            // Once, with the walker well inside the map: its marker (a 30 pixel square of
            // brackets) around its place, and none on the empty side of the room.
            if (!mapChecked && Math.abs(person.x) < 1500) {
                const picture = await mapPicture();
                const near = markerPixels(picture, person.x, person.y, 40);
                const empty = markerPixels(picture, person.x, 1000, 40);
                assert.ok(near >= 20, `${near} marker pixels around (${person.x}, ${person.y}) on the map`);
                assert.equal(empty, 0, "marker pixels where nobody is");
                mapChecked = true;
                markerSeen = near;
            }
        }
        return middle.enter[0] >= 1 && middle.exit[0] >= 1 ? now : false;
    }, 60000, "the walker to enter and leave the zone", 100);
    assert.equal(ids.size, 1, `one id for the walk: ${[...ids]}`);
    assert.ok(mapChecked, "the walker was never inside the map");
    assert.equal(answer.zones[0].enter[0], answer.zones[0].exit[0] + answer.zones[0].humanCount);
    // The counts went out as events, for the one person, the exit with its stay.
    const [id] = ids;
    const crossing = await waitUntil(() => {
        const entry = events.find((e) => e.event === "entry");
        const exit = events.find((e) => e.event === "exit");
        return entry && exit ? { entry, exit } : false;
    }, 10000, "the entry and exit events");
    for (const e of [crossing.entry, crossing.exit]) {
        assert.equal(e.zone, 0);
        assert.equal(e.name, zone.Zone);
        assert.equal(e.person, Number(id));
    }
    assert.ok(crossing.exit.cycle > crossing.entry.cycle, "the exit after the entry");
    // 1000 mm of zone at 1 m/s, give or take the margin and a frame or two.
    assert.ok(crossing.exit.dwellMs > 500 && crossing.exit.dwellMs < 2500, `dwellMs ${crossing.exit.dwellMs}`);
    t.diagnostic(`${polls} status answers, one id, largest x gap to the latest truth ${largestError} mm, ${markerSeen} marker pixels on the map`);
    await service.waitForClients(0);
});
