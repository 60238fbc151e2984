// People from depth against the running service: the simulator sends depth only (no people
// records), the service finds the walker with PeopleSource "depth", reports it in the status
// query near where the simulator's truth puts it, and the zone on its path counts the entry and
// the exit.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { curl, liveCamera, Service, Sim, stopAll, waitUntil } from "./support.mjs";

let sim;
let service;
let truthFolder;

// The walker goes from x = -2000 to 2000 and back along y = 4000; the zone covers the middle.
const walk = { x1: -2000, x2: 2000, y: 4000 };
const zone = { Zone: "Middle", Enabled: true, X1: -500, X2: 500, Y1: 2500, Y2: 5500, Z1: 1000, Z2: 2300 };

before(async () => {
    truthFolder = mkdtempSync(path.join(tmpdir(), "dw_people_"));
    sim = await Sim.start(0, ["--people", "0", "--walk", `${walk.x1},${walk.y},${walk.x2},${walk.y},1000`,
        "--no-people-records", "--truth", path.join(truthFolder, "truth.csv")]);
    service = await Service.start({
        config: {
            CONFIG: { PeopleSource: "depth", ZoneCount: 1 },
            SENSOR_001: liveCamera(sim.port),
            ZONE_001: zone,
        },
    });
});

after(async () => {
    await stopAll(service, sim);
    rmSync(truthFolder, { recursive: true, force: true });
});

async function status() {
    const reply = await curl(service.port, "/json?[zones][humans]");
    if (reply.status !== 200) return null;
    const answer = JSON.parse(reply.body);
    return answer.humans === undefined ? null : answer;
}

// The walker's latest place in the truth file: x and y of the last line.
function latestTruth() {
    const lines = readFileSync(path.join(truthFolder, "truth.csv"), "utf8").trim().split("\n");
    const fields = lines[lines.length - 1].split(",");
    return { inView: fields[4] === "1", x: Number(fields[5]), y: Number(fields[6]) };
}

test("people found in depth: in the status query near the truth, counted by the zone", async (t) => {
    const ids = new Set();
    let polls = 0;
    let largestError = 0;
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
        }
        return middle.enter[0] >= 1 && middle.exit[0] >= 1 ? now : false;
    }, 60000, "the walker to enter and leave the zone", 100);
    assert.equal(ids.size, 1, `one id for the walk: ${[...ids]}`);
    assert.equal(answer.zones[0].enter[0], answer.zones[0].exit[0] + answer.zones[0].humanCount);
    t.diagnostic(`${polls} status answers, one id, largest x gap to the latest truth ${largestError} mm`);
    await service.waitForClients(0);
});
