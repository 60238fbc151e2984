// Crash safety of the data the service writes: the configuration while commands save it, killed
// with SIGKILL at random moments a hundred times (twenty in the sanitizer builds), and capture
// files cut at a random point.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, rmSync, truncateSync, copyFileSync } from "node:fs";
import path from "node:path";
import WebSocket from "ws";
import { freePort, makeServiceFolder, RawClient, run, Service, simBinary, sleep, slow, waitUntil }
    from "./support.mjs";

// The saves are the same code in every build: the sanitizer builds, where each start takes
// seconds, check the restarts' memory and threads with fewer kills.
const Kills = slow > 1 ? 20 : 100;
// Failures print the seed; DW_E2E_SEED repeats a run.
const seed = Number(process.env.DW_E2E_SEED ?? Date.now() % 1000000);
let state = seed;
function random() {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
}

// One command over HTTP: the reply body, or null when the connection ended without one.
async function command(port, text) {
    const client = await RawClient.open(port).catch(() => null);
    if (client === null) return null;
    await client.send(`GET /config?${text} HTTP/1.0\r\n\r\n`).catch(() => {});
    const reply = await client.closed(30000).catch(() => "");
    client.close();
    const split = reply.indexOf("\r\n\r\n");
    return split < 0 ? null : reply.slice(split + 4);
}

// The configuration file must parse and hold a complete CONFIG section.
function loadConfig(folder) {
    const config = JSON.parse(readFileSync(path.join(folder, "config.json"), "utf8"));
    assert.equal(typeof config.CONFIG, "object");
    assert.equal(typeof config.CONFIG.OutputTiming, "number");
    return config;
}

test(`SIGKILL during configuration saves, ${Kills} times: the file always loads`, async (t) => {
    const port = await freePort();
    const folder = makeServiceFolder({ CONFIG: { RequestPort: port, WebRoot: "www", OutputTiming: 0,
        Title: "t0" } });
    let acknowledged = 0; // the last value a reply confirmed
    let saves = 0;
    let leftovers = 0;
    let service = null;
    try {
        for (let kill = 1; kill <= Kills; kill++) {
            // The start itself loads the file the last kill left; it must come up.
            service = await Service.start({ folder, port, config: {} });
            // Commands one after the other, each saving the file, until the kill.
            let inFlight = acknowledged;
            let killing = false;
            const sender = (async () => {
                while (!killing) {
                    const value = inFlight + 1;
                    inFlight = value;
                    const reply = await command(port, `seti^CONFIG^OutputTiming^${value}`);
                    if (reply === "OK") {
                        acknowledged = value;
                        saves++;
                    } else if (!killing) {
                        assert.fail(`reply to command ${value}: ${reply}`);
                    }
                }
            })();
            await sleep(random() * 400 * slow);
            killing = true;
            await service.kill();
            await sender;
            const config = loadConfig(folder);
            const held = config.CONFIG.OutputTiming;
            assert.ok(held === acknowledged || held === inFlight,
                `kill ${kill} (seed ${seed}): file holds ${held}, acknowledged ${acknowledged}, in flight ${inFlight}`);
            acknowledged = held;
            leftovers = readdirSync(folder).filter((name) => /^config\.json\.\w{6}$/.test(name)).length;
        }
    } finally {
        // A failed check must not leave the service running and the test file waiting for it.
        if (service?.running) await service.kill();
    }
    // The last state starts once more and shows the value the file holds.
    service = await Service.start({ folder, port, config: {} });
    try {
        assert.equal(JSON.parse(await command(port, "get")).CONFIG.OutputTiming, acknowledged);
    } finally {
        await service.stop();
    }
    rmSync(folder, { recursive: true, force: true });
    t.diagnostic(`${Kills} kills during ${saves} acknowledged saves, 0 unloadable configurations, ` +
        `${leftovers} unfinished temporary files left beside it (seed ${seed})`);
});

// The frame records of a capture file: where each one ends.
function frameEnds(bytes) {
    const ends = [];
    let offset = 32;
    while (offset + 48 <= bytes.length) {
        const width = bytes.readUInt32LE(offset + 4);
        const height = bytes.readUInt32LE(offset + 8);
        const people = bytes.readUInt32LE(offset + 12);
        offset += 48 + width * height * 4 + people * 28;
        if (offset > bytes.length) break;
        ends.push(offset);
    }
    return ends;
}

test("a capture file cut at a random point replays its complete frames", async (t) => {
    const folder = makeServiceFolder({});
    const recorded = path.join(folder, "captures/recorded.bin");
    // One frame a second (FrameRate 6), so that each frame carries its own second: 12:00:0k.
    const frames = 8;
    const record = await run(simBinary, ["record", recorded, "--frames", String(frames),
        "--frame-rate", "6"]);
    assert.equal(record.code, 0, record.stderr);
    const bytes = readFileSync(recorded);
    const ends = frameEnds(bytes);
    assert.equal(ends.length, frames);
    assert.equal(ends.at(-1), bytes.length);
    for (let round = 0; round < 3; round++) {
        // Somewhere after the first frame, most likely inside one.
        const cut = ends[0] + Math.floor(random() * (bytes.length - ends[0]));
        const complete = ends.filter((end) => end <= cut).length;
        copyFileSync(recorded, path.join(folder, "captures/cut.bin"));
        truncateSync(path.join(folder, "captures/cut.bin"), cut);
        const service = await Service.start({ folder, config: { SENSOR_001: { IsEnabled: true,
            IsLive: false, CapturePath: path.join(folder, "captures/"), CaptureFilename: "cut.bin" } } });
        // Ask for the status again a little after every answer (answers come when frames do)
        // and note the second of each frame: one frame a second, 0 to complete - 1.
        const ws = new WebSocket(`ws://127.0.0.1:${service.port}/json`);
        const order = [];
        let firstAnswer = 0;
        ws.on("message", (data) => {
            if (order.length === 0) firstAnswer = Date.now();
            order.push(Number(JSON.parse(data.toString()).timestamp.slice(17, 19)));
            setTimeout(() => ws.readyState === WebSocket.OPEN && ws.send("[zones]"), 100);
        });
        ws.on("error", () => {});
        try {
            await waitUntil(() => ws.readyState === WebSocket.OPEN, 10000, "the WebSocket to open");
            ws.send("[zones]");
            // A whole pass has been seen once the replay went back to an earlier frame:
            // whatever it made of the cut frame showed before that. A file of one complete frame
            // shows only that frame, once a second: three seconds of it are three passes.
            const passSeen = () => complete === 1
                ? order.length > 0 && Date.now() - firstAnswer >= 3000 * slow
                : order.some((second, i) => i > 0 && second < order[i - 1]);
            await waitUntil(passSeen, (complete + 5) * 2000, "a whole pass over the file", 100);
        } finally {
            ws.close();
            await service.stop();
        }
        const seconds = new Set(order);
        const expected = [...Array(complete).keys()];
        assert.deepEqual([...seconds].sort((a, b) => a - b), expected,
            `cut at ${cut} of ${bytes.length} (seed ${seed}): frames 0 to ${complete - 1} play`);
        t.diagnostic(`cut at byte ${cut} of ${bytes.length}: the ${complete} complete frames replay`);
    }
    rmSync(folder, { recursive: true, force: true });
});
