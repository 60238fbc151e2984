// The dashboard pages in Debian's chromium against the real service, which watches the camera
// simulator: one person walks back and forth across the room, through the zone "Desk".
import assert from "node:assert/strict";
import {mkdirSync} from "node:fs";
import path from "node:path";
import {after, afterEach, before, test} from "node:test";

import {Bench, recordCapture} from "./service_harness.mjs";

// The walker goes from x -2000 to 2000 along y 4000 and back, 1.5 m/s; the zone "Desk" holds
// x from -500 to 500 of that line, from 0.3 to 2.5 m above the floor (the floor stays out).
const sceneArguments = [ "--people", "0", "--noise", "0", "--walk", "-2000,4000,2000,4000,1500" ];

// The map shows the whole room: column = 0.03 x + 160, row = 0.03 y.
const map = {
    MapZoom : 0.03,
    MapShiftX : 160,
    MapShiftY : 0,
    MapWidth : 320,
    MapHeight : 240
};

function configFor({port, camera, webRoot}) {
    return {
        CONFIG : {
            Title : "Browser test room",
            RequestPort : port,
            WebRoot : webRoot,
            ViewCount : 1,
            SensorCount : 1,
            ZoneCount : 1,
            HumanDetect : true
        },
        VIEW_001 : {
            ...map,
            Zoom : 0.03,
            ShiftX : 160,
            ShiftY : 0,
            ShiftZ : 100,
            Width : 320,
            Height : 240
        },
        SENSOR_001 : {
            Sensor : "Ceiling",
            IsEnabled : true,
            IsLive : true,
            IpAddress : camera,
            FrameRate : 2,
            LocationX : 0,
            LocationY : 100,
            LocationZ : 2500,
            AngleX : 60,
            AngleY : 0,
            AngleZ : 0,
            AngleD : 0
        },
        ZONE_001 : {
            Zone : "Desk",
            Enabled : true,
            Border : true,
            ColorR : 255,
            ColorG : 80,
            ColorB : 0,
            X1 : -500,
            X2 : 500,
            Y1 : 3000,
            Y2 : 5000,
            Z1 : 300,
            Z2 : 2500,
            LevelHigh : 100,
            LevelLow : 20
        },
    };
}

const bench = new Bench();
const TEST_TIMEOUT = {
    timeout : 90000
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The file keeps floats as single-precision values widened to double (0.03 is written as
// 0.029999999329447746), so a number read back equals the single-precision value of the one
// expected.
const sameValue = (stored, expected) =>
    stored === expected || (typeof expected === "number" && stored === Math.fround(expected));

before(async () => { await bench.start({sceneArguments, configFor}); });

after(async () => { await bench.stop(); });

afterEach(async () => { await bench.closePages(); });

// Polls check() until it returns a truthy value; fails with what() after timeoutMs.
async function eventually(check, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            last = await check();
            if (last)
                return last;
        } catch (e) {
            last = e;
        }
        if (Date.now() > deadline) {
            assert.fail(`${typeof what === "function" ? await what(last) : what}\n` +
                        `service log: ${bench.service.logTail(600)}`);
        }
        await sleep(100);
    }
}

// What a live-view tile shows: its mode, state, picture count, picture path and a fingerprint
// of the canvas pixels (a hash, and how many pixels are not black).
function readTile(page, key) {
    return page.evaluate((tileKey) => {
        const root = document.querySelector(`.tile[data-key="${tileKey}"]`);
        if (!root)
            return null;
        const canvas = root.querySelector("canvas");
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let hash = 2166136261;
        let lit = 0;
        for (let i = 0; i < pixels.length; i += 4) {
            if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 30)
                lit++;
            hash = Math.imul(hash ^ pixels[i] ^ (pixels[i + 1] << 8) ^ (pixels[i + 2] << 16),
                             16777619);
        }
        return {
            mode : root.dataset.mode,
            state : root.dataset.state,
            picture : root.dataset.picture,
            frames : Number(root.dataset.frames),
            width : canvas.width,
            height : canvas.height,
            hash,
            lit,
            sign : root.querySelector(".frame-sign").hidden
                       ? ""
                       : root.querySelector(".frame-sign").textContent,
        };
    }, key);
}

const connectionState = (page) =>
    page.evaluate(() => document.getElementById("connection").dataset.state);

test("the live view shows every picture, changing from frame to frame", TEST_TIMEOUT, async () => {
    const sockets = [];
    const pictureRequests = [];
    const page = await bench.openPage("index.html", null, (p) => {
        p.on("websocket", (socket) => sockets.push(new URL(socket.url()).pathname));
        p.on("request", (request) => {
            if (/\.m?jpeg$/.test(new URL(request.url()).pathname))
                pictureRequests.push(request.url());
        });
    });
    // Every picture is live over the one "/pictures" WebSocket.
    const rows = [
        {name : "room map", key : "map", picture : "tof_map"},
        {name : "infrared", key : "s1-ir", picture : "tof1_ir"},
        {name : "x projection", key : "s1-x", picture : "tof1_x"},
        {name : "y projection", key : "s1-y", picture : "tof1_y"},
        {name : "z projection", key : "s1-z", picture : "tof1_z"},
    ];
    for (const row of rows) {
        const first = await eventually(async () => {
            const tile = await readTile(page, row.key);
            return tile && tile.frames >= 2 ? tile : null;
        }, (tile) => `[${row.name}] no two pictures: ${JSON.stringify(tile)}`);
        assert.equal(first.mode, "live", row.name);
        assert.equal(first.picture, row.picture, row.name);
        assert.deepEqual([ first.width, first.height ], [ 320, 240 ], row.name);
        assert.ok(first.lit > 1000, `[${row.name}] the picture shows the room (${first.lit})`);
        await eventually(async () => {
            const tile = await readTile(page, row.key);
            return tile.frames > first.frames && tile.hash !== first.hash;
        }, `[${row.name}] the picture does not change`);
    }
    const status = await eventually(() => page.evaluate(() => {
        const text = (id) => document.getElementById(id).textContent;
        return text("people-count") === "1" ? {frame : Number(text("frame"))} : null;
    }),
                                    "the status line does not show the walker");
    assert.ok(status.frame > 0);
    assert.equal(await connectionState(page), "connected");
    assert.equal(sockets.filter((p) => p === "/pictures").length, 1, sockets.join());
    assert.deepEqual(pictureRequests, []);
    assert.deepEqual(page.scriptErrors, []);
    await bench.screenshot(page, "live.png");
});

test("a paused picture stops coming and comes back when shown", TEST_TIMEOUT, async () => {
    const page = await bench.openPage("index.html");
    const keys = [ "map", "s1-ir", "s1-x", "s1-y", "s1-z" ];
    const modes = () => page.evaluate(
        (list) =>
            list.map((key) => document.querySelector(`.tile[data-key="${key}"]`)?.dataset.mode),
        keys);
    await eventually(async () => (await modes()).join() === "live,live,live,live,live",
                     async () => `the pictures start as ${await modes()}`);
    const toggle = (key) => page.click(`.tile[data-key="${key}"] .stream-toggle`);
    const rows = [
        {
            name : "pause the x projection",
            key : "s1-x",
            modes : [ "live", "live", "off", "live", "live" ],
            shown : "Pictures shown: 4 of 5, on one connection",
        },
        {
            name : "pause the map",
            key : "map",
            modes : [ "off", "live", "off", "live", "live" ],
            shown : "Pictures shown: 3 of 5, on one connection",
        },
        {
            name : "show the x projection again",
            key : "s1-x",
            modes : [ "off", "live", "live", "live", "live" ],
            shown : "Pictures shown: 4 of 5, on one connection",
        },
    ];
    for (const row of rows) {
        await toggle(row.key);
        await eventually(async () => (await modes()).join() === row.modes.join(),
                         async () => `[${row.name}] the pictures are ${await modes()}`);
        assert.equal(await page.textContent("#stream-budget"), row.shown, row.name);
        const before = await Promise.all(keys.map((key) => readTile(page, key)));
        // Every shown picture goes on changing, while a paused one keeps its last picture.
        for (const [i, key] of keys.entries()) {
            if (row.modes[i] === "off")
                continue;
            await eventually(async () => {
                const tile = await readTile(page, key);
                return tile.frames >= before[i].frames + 2 && tile.hash !== before[i].hash;
            }, `[${row.name}] ${key} does not change`);
        }
        for (const [i, key] of keys.entries()) {
            if (row.modes[i] === "off")
                assert.ok((await readTile(page, key)).frames <= before[i].frames + 1, key);
        }
    }
    const off = await readTile(page, "map");
    assert.equal(off.sign, "Paused: press ▶ Show to see this picture.");
    assert.deepEqual(page.scriptErrors, []);
});

test("a stalled camera is marked on its pictures until it sends again", TEST_TIMEOUT, async () => {
    const page = await bench.openPage("index.html");
    await eventually(async () => (await readTile(page, "map"))?.frames >= 2,
                     "the map does not stream");
    bench.simulator.kill("SIGSTOP");
    let stalled;
    try {
        stalled = await eventually(async () => {
            const tile = await readTile(page, "map");
            return tile.state === "stalled" ? tile : null;
        }, "the map is not marked as stalled", 10000);
    } finally {
        bench.simulator.kill("SIGCONT");
    }
    assert.match(stalled.sign, /^Stalled: no new picture/);
    await eventually(async () => {
        const tile = await readTile(page, "map");
        return tile.state === "live" && tile.frames > stalled.frames;
    }, "the map does not stream again", 20000);
});

// The zone row and the people table of the zones page, read together.
function readZonesPage(page) {
    return page.evaluate(() => {
        const row = document.querySelector('#zones tbody tr[data-zone="Desk"]');
        const people = [...document.querySelectorAll("#people tbody tr") ].map(
            (tr) => ({
                x : Number(tr.querySelector(".x").textContent),
                zone : tr.querySelector(".zone").textContent,
            }));
        const logRows = [...document.querySelectorAll('#trigger-log tbody tr[data-zone="Desk"]') ];
        // Every cell of a log line has the line's background, so its text can be read.
        const backgrounds = (tr) =>
            new Set([...tr.cells ].map((cell) => getComputedStyle(cell).backgroundColor)).size;
        return row && {
            inZone : row.querySelector(".people").textContent,
            points : Number(row.querySelector(".count").textContent),
            triggered : row.dataset.triggered,
            people,
            log : logRows.map((tr) => tr.dataset.on),
            logBackgrounds : logRows.map(backgrounds),
        };
    });
}

test("the zone table follows the person walking through the zone", TEST_TIMEOUT, async () => {
    const page = await bench.openPage("zones.html");
    // Each row: what the page must show together, in this order, as the walker comes and goes.
    const rows = [
        {
            name : "outside",
            inZone : "0",
            triggered : "false",
            personZone : "none",
            x : (x) => x < -500 || x >= 500
        },
        {
            name : "inside",
            inZone : "1",
            triggered : "true",
            personZone : "Desk",
            x : (x) => x >= -500 && x < 500
        },
        {
            name : "outside again",
            inZone : "0",
            triggered : "false",
            personZone : "none",
            x : (x) => x < -500 || x >= 500
        },
    ];
    for (const row of rows) {
        const seen = await eventually(async () => {
            const state = await readZonesPage(page);
            const ok = state && state.inZone === row.inZone && state.triggered === row.triggered &&
                       state.people.length === 1 && state.people[0].zone === row.personZone &&
                       row.x(state.people[0].x);
            return ok ? state : null;
        }, () => `[${row.name}] not shown`, 20000);
        if (row.inZone === "1")
            assert.ok(seen.points > 100, `[${row.name}] ${seen.points}`);
    }
    const {log, logBackgrounds} = await readZonesPage(page);
    assert.ok(log.includes("true") && log.includes("false"),
              `the log holds the zone's triggering and release: ${log}`);
    assert.deepEqual(logBackgrounds, log.map(() => 1));
    assert.equal(await connectionState(page), "connected");
    assert.deepEqual(page.scriptErrors, []);
    await bench.screenshot(page, "zones.png");
});

test("pages side by side ask for the status once per processed frame", TEST_TIMEOUT, async () => {
    // The status messages of one zones page, while a live view asks on the same service.
    const messages = [];
    const zones = await bench.openPage("zones.html", null, (page) => page.on("websocket", (ws) => {
        if (!ws.url().endsWith("/json"))
            return;
        ws.on("framesent", (f) => messages.push({sent : true, text : String(f.payload)}));
        ws.on("framereceived", (f) => messages.push({sent : false, text : String(f.payload)}));
    }));
    const live = await bench.openPage("index.html");
    for (const page of [zones, live]) {
        await eventually(async () => (await connectionState(page)) === "connected",
                         "a page does not connect");
    }
    await sleep(1000);
    const from = messages.length;
    // Ten frames at least to judge by: 3 s give 30 at 10 frames a second; while other tests keep
    // the machine busy, it waits for more.
    const framesSince = () => new Set(messages.slice(from)
                                          .filter((m) => !m.sent)
                                          .map((m) => JSON.parse(m.text).frame))
                                  .size;
    await sleep(3000);
    await eventually(() => framesSince() >= 10, () => `frames: ${framesSince()}`, 30000);
    const recent = messages.slice(from);
    const received = recent.filter((m) => !m.sent);
    const frames = new Set(received.map((m) => JSON.parse(m.text).frame));
    const sent = recent.filter((m) => m.sent).length;
    assert.ok(frames.size >= 10, `frames: ${frames.size}`);
    // One query per frame from each of the two pages; every answer reaches both.
    assert.ok(sent <= frames.size + 2, `${sent} queries sent over ${frames.size} frames`);
    assert.ok(received.length <= 2 * frames.size + 4,
              `${received.length} answers received over ${frames.size} frames`);
    assert.deepEqual(zones.scriptErrors, []);
    assert.deepEqual(live.scriptErrors, []);
});

// Types a value into the set-up page's field for section/key (or ticks its box) and commits it.
async function editField(page, section, key, input) {
    const field = page.locator(`input[data-section="${section}"][data-key="${key}"]`);
    if (typeof input === "boolean") {
        await field.setChecked(input);
    } else {
        await field.fill(input);
        await field.press("Enter");
    }
    return field;
}

const rowState = (page, section, key) => page.evaluate(([ s, k ]) => {
    const row = document.querySelector(`input[data-section="${s}"][data-key="${k}"]`).closest("tr");
    return {state : row.dataset.state, note : row.querySelector(".note").textContent};
}, [ section, key ]);

test("editing values on the set-up page changes the configuration file", TEST_TIMEOUT, async () => {
    bench.resetConfig();
    const page = await bench.openPage("setup.html");
    await page.locator('input[data-section="ZONE_001"][data-key="X1"]').waitFor();
    const rows = [
        {name : "float", section : "ZONE_001", key : "X1", input : "-750", expected : -750},
        {
            name : "float kept to hundredths",
            section : "ZONE_001",
            key : "Z2",
            input : "2400.257",
            expected : 2400.25
        },
        {name : "integer", section : "ZONE_001", key : "LevelHigh", input : "150", expected : 150},
        {
            name : "text with a space",
            section : "ZONE_001",
            key : "Zone",
            input : "Front desk",
            expected : "Front desk"
        },
        {name : "box", section : "ZONE_001", key : "ShowDensity", input : false, expected : false},
        {
            name : "float of a view",
            section : "VIEW_001",
            key : "MapShiftY",
            input : "2.5",
            expected : 2.5
        },
    ];
    for (const row of rows) {
        await editField(page, row.section, row.key, row.input);
        await eventually(() =>
                             sameValue(bench.service.config()[row.section][row.key], row.expected),
                         () => `[${row.name}] the file holds ` +
                               JSON.stringify(bench.service.config()[row.section][row.key]));
        await eventually(async () => (await rowState(page, row.section, row.key)).state === "saved",
                         `[${row.name}] the page does not say saved`);
    }
    // The other keys of the zone are untouched.
    const zone = bench.service.config().ZONE_001;
    assert.deepEqual([ zone.X2, zone.Y1, zone.Y2, zone.Z1, zone.Enabled ],
                     [ 500, 3000, 5000, 300, true ]);
    assert.deepEqual(page.scriptErrors, []);
});

test("refused values are shown and leave the configuration file alone", TEST_TIMEOUT, async () => {
    bench.resetConfig();
    // Another page does not see the reply: replies belong to the page that sent the command.
    const watcher = await bench.openPage("zones.html");
    await eventually(async () => (await connectionState(watcher)) === "connected",
                     "the zones page does not connect");
    const page = await bench.openPage("setup.html");
    await page.locator('input[data-section="ZONE_001"][data-key="X1"]').waitFor();
    const rows = [
        {
            name : "not a number",
            section : "ZONE_001",
            key : "X1",
            input : "left",
            state : "invalid",
            note : "Not sent: expected a number"
        },
        {
            name : "a text with the space marker",
            section : "ZONE_001",
            key : "Zone",
            input : "a^b",
            state : "invalid",
            note : /^Not sent: a text cannot hold "\^"/
        },
        {
            name : "more zones than the service keeps",
            section : "CONFIG",
            key : "ZoneCount",
            input : "20000",
            state : "error",
            note : "ERROR: Invalid message."
        },
    ];
    const before = JSON.stringify(bench.service.config());
    for (const row of rows) {
        await editField(page, row.section, row.key, row.input);
        const shown = await eventually(async () => {
            const r = await rowState(page, row.section, row.key);
            return r.state === row.state ? r : null;
        }, `[${row.name}] not marked ${row.state}`);
        if (row.note instanceof RegExp)
            assert.match(shown.note, row.note, row.name);
        else
            assert.equal(shown.note, row.note, row.name);
    }
    // The service's refusal is listed with the command that caused it.
    const listed = await page.evaluate(
        () => [...document.querySelectorAll("#errors li")].map((li) => li.textContent));
    assert.equal(listed.length, 1, JSON.stringify(listed));
    assert.match(listed[0], /ERROR: Invalid message\.after: seti CONFIG ZoneCount 20000$/);
    assert.equal(await page.evaluate(() => document.getElementById("errors").hidden), false);
    await sleep(300);
    assert.equal(await watcher.evaluate(() => [...document.querySelectorAll("#errors li")].some(
                     (li) => li.textContent.includes("ERROR: Invalid message."))),
                 false, "the zones page lists another page's error");
    assert.equal(JSON.stringify(bench.service.config()), before);
    assert.deepEqual(page.scriptErrors, []);
});

// Drags a rectangle over the set-up page's map between two map pixels.
async function dragOnMap(page, from, to) {
    const box = await page.locator("#map-overlay").boundingBox();
    const client = ([
        px, py
    ]) => [box.x + (px * box.width) / map.MapWidth, box.y + (py * box.height) / map.MapHeight];
    const [ax, ay] = client(from);
    const [bx, by] = client(to);
    await page.mouse.move(ax, ay);
    await page.mouse.down();
    await page.mouse.move((ax + bx) / 2, (ay + by) / 2, {steps : 4});
    await page.mouse.move(bx, by, {steps : 4});
    await page.mouse.up();
}

test("a rectangle drawn on the map sets the zone's bounds", TEST_TIMEOUT, async () => {
    bench.resetConfig();
    const page = await bench.openPage("setup.html");
    await eventually(() => page.evaluate(() => {
        const box = document.getElementById("map-box");
        return Number(box.dataset.frames) >= 2 &&
               document.querySelector('#draw-zone option[value="ZONE_001"]') !== null;
    }),
                     "the set-up page shows no map");
    // Map pixels to room: x = (column - 160) / 0.03, y = row / 0.03.
    const rows = [
        {
            name : "an existing zone",
            zone : "ZONE_001",
            from : [ 100, 60 ],
            to : [ 220, 150 ],
            section : "ZONE_001",
            expected : {X1 : -2000, X2 : 2000, Y1 : 2000, Y2 : 5000},
            kept : {Enabled : true, Border : true, Z1 : 300, Z2 : 2500},
            zoneCount : 1
        },
        {
            name : "dragged from the lower right",
            zone : "ZONE_001",
            from : [ 175.5, 135 ],
            to : [ 145.5, 90 ],
            section : "ZONE_001",
            expected : {X1 : -483.33, X2 : 516.67, Y1 : 3000, Y2 : 4500},
            kept : {Z1 : 300, Z2 : 2500},
            zoneCount : 1
        },
        {
            name : "a new zone",
            zone : "new",
            from : [ 40, 30 ],
            to : [ 70, 90 ],
            section : "ZONE_002",
            expected : {X1 : -4000, X2 : -3000, Y1 : 1000, Y2 : 3000},
            kept : {Enabled : true, Border : true},
            zoneCount : 2
        },
    ];
    for (const row of rows) {
        await page.selectOption("#draw-zone", row.zone);
        await dragOnMap(page, row.from, row.to);
        const zone = await eventually(
            () => {
                const doc = bench.service.config();
                const z = doc[row.section];
                const done = z && doc.CONFIG.ZoneCount === row.zoneCount &&
                             Object.entries(row.expected).every(([ k, v ]) => sameValue(z[k], v));
                return done ? z : null;
            },
            () => `[${row.name}] the file holds ` +
                  JSON.stringify(bench.service.config()[row.section]));
        for (const [key, value] of Object.entries(row.kept)) {
            assert.ok(sameValue(zone[key], value), `[${row.name}] ${key}: ${zone[key]}`);
        }
        const result = await eventually(() => page.evaluate(() => {
            const node = document.getElementById("draw-result");
            return node.dataset.state === "ok" ? node.textContent : null;
        }),
                                        `[${row.name}] no result on the page`);
        assert.ok(result.startsWith(`${row.section}: X ${row.expected.X1} to ${row.expected.X2}`),
                  `[${row.name}] ${result}`);
    }
    assert.deepEqual(page.scriptErrors, []);
    await bench.screenshot(page, "setup.png");
});

// The set-up page's result line for actions, once it reports success.
const actionResult = (page) => page.evaluate(() => {
    const node = document.getElementById("action-result");
    return node.dataset.state === "ok" ? node.textContent : null;
});

test("the set-up page adds and deletes sections and resets the cameras", TEST_TIMEOUT, async () => {
    bench.resetConfig();
    const page = await bench.openPage("setup.html");
    await page.locator('details[data-section="ZONE_001"]').waitFor();
    const addButton = (kind) => `button[data-action=add][data-kind=${kind}]`;
    const deleteButton = (section) => `details[data-section="${section}"] .section-tools button`;
    const rows = [
        {
            name : "add a zone",
            clicks : [ addButton("ZONE") ],
            result : "Added a zone section.",
            check : (doc) => doc.CONFIG.ZoneCount === 2 && doc.ZONE_002?.Zone === "ZONE_002" &&
                             doc.ZONE_002.Enabled === false,
        },
        {
            name : "add a view",
            clicks : [ addButton("VIEW") ],
            result : "Added a view section.",
            check : (doc) => doc.CONFIG.ViewCount === 2 && doc.VIEW_002?.View === "VIEW_002",
        },
        {
            name : "add a sensor",
            clicks : [ addButton("SENSOR") ],
            result : "Added a sensor section. The cameras were restarted.",
            check : (doc) => doc.CONFIG.SensorCount === 2 && doc.SENSOR_002?.IsEnabled === false,
        },
        {
            name : "delete the first zone (pressed twice)",
            clicks : [ deleteButton("ZONE_001"), deleteButton("ZONE_001") ],
            result : "Deleted ZONE_001. Later sections moved down by one.",
            check : (doc) => doc.CONFIG.ZoneCount === 1 && doc.ZONE_001?.Zone === "ZONE_002" &&
                             !("ZONE_002" in doc),
        },
        {
            name : "delete the second view",
            clicks : [ deleteButton("VIEW_002"), deleteButton("VIEW_002") ],
            result : "Deleted VIEW_002.",
            check : (doc) => doc.CONFIG.ViewCount === 1 && !("VIEW_002" in doc) &&
                             sameValue(doc.VIEW_001.MapZoom, map.MapZoom),
        },
        {
            name : "delete the second sensor",
            clicks : [ deleteButton("SENSOR_002"), deleteButton("SENSOR_002") ],
            result : "Deleted SENSOR_002.",
            check : (doc) => doc.CONFIG.SensorCount === 1 && !("SENSOR_002" in doc) &&
                             doc.SENSOR_001.IpAddress === bench.cameraAddress,
        },
        {
            name : "reset the cameras",
            clicks : [ "button[data-action=reset]" ],
            result : "The cameras were closed, opened and started again.",
            check : (doc) => doc.CONFIG.SensorCount === 1,
        },
    ];
    for (const row of rows) {
        for (const selector of row.clicks)
            await page.click(selector);
        await eventually(
            async () => (await actionResult(page)) === row.result,
            async () => `[${row.name}] the page says ${
                await page.evaluate(() => document.getElementById("action-result").textContent)}`);
        await eventually(
            () => row.check(bench.service.config()),
            () => `[${row.name}] the file holds ${JSON.stringify(bench.service.config().CONFIG)}`);
    }
    // The camera streams again after the reset.
    const frames = () =>
        page.evaluate(() => Number(document.getElementById("map-box").dataset.frames));
    const afterReset = await frames();
    await eventually(async () => (await frames()) >= afterReset + 2,
                     "no map picture after the reset");
    assert.deepEqual(page.scriptErrors, []);
});

test("replay files are listed, chosen and paused from the set-up page", TEST_TIMEOUT, async () => {
    const folder = path.join(bench.folder, "captures");
    mkdirSync(folder, {recursive : true});
    await recordCapture(path.join(folder, "a.bin"), 20, [ "--people", "1", "--seed", "5" ]);
    await recordCapture(path.join(folder, "b.bin"), 20, [ "--people", "2", "--seed", "6" ]);
    bench.resetConfig((doc) => {
        doc.CONFIG.SensorCount = 2;
        doc.SENSOR_001.CapturePath = "captures/";
        doc.SENSOR_002 = {
            Sensor : "Replay",
            IsEnabled : true,
            IsLive : false,
            CapturePath : "captures/",
            CaptureFilename : "a.bin",
        };
    });
    // The live view shows the replay camera's pictures beside the live one's.
    const live = await bench.openPage("index.html");
    const page = await bench.openPage("setup.html");
    const listed = () => page.evaluate(
        () => [...document.querySelectorAll("#capture-list input")].map((box) => box.value));
    await eventually(async () => (await listed()).join() === "a.bin,b.bin",
                     async () => `the capture list shows ${await listed()}`);
    const replayRow = 'tr[data-section="SENSOR_002"]';
    const playing = () => page.locator(replayRow).locator("td").nth(0).textContent();
    await eventually(async () => (await playing()).startsWith("captures/a.bin"),
                     "the replay sensor is not listed with its file");
    const tick = async (names) => {
        for (const box of await page.locator("#capture-list input").all())
            await box.setChecked(names.includes(await box.getAttribute("value")));
    };
    const file = () => bench.service.config();
    // Fingerprints of the replay camera's next infrared pictures on the live view.
    const replayPictures = async (count) => {
        const hashes = [];
        let seen = (await readTile(live, "s2-ir")).frames;
        while (hashes.length < count) {
            const tile = await eventually(async () => {
                const t = await readTile(live, "s2-ir");
                return t.frames > seen ? t : null;
            }, "no new picture of the replay camera");
            seen = tile.frames;
            hashes.push(tile.hash);
        }
        return hashes;
    };
    const moving = async () => new Set(await replayPictures(4)).size > 1;
    // Pictures made before the pause took effect may still be on their way (queued, in the
    // socket's buffers, being decoded), as many as a slow page lets pile up: the pictures must
    // come to a stop, three in a row the same, within a few rounds.
    const still = async () => {
        for (let round = 0; round < 8; ++round) {
            if (new Set(await replayPictures(3)).size === 1) {
                return true;
            }
        }
        return false;
    };
    const rows = [
        {
            name : "play one file",
            act : async () => {
                await tick([ "b.bin" ]);
                await page.locator(replayRow).getByText("Play ticked file").click();
            },
            result : "SENSOR_002 plays b.bin.",
            check : async () => file().SENSOR_002.CaptureFilename === "b.bin" &&
                                (await playing()).startsWith("captures/b.bin"),
            pictures : moving,
        },
        {
            name : "play files in turn",
            act : async () => {
                await tick([ "a.bin", "b.bin" ]);
                await page.locator(replayRow).getByText("Play ticked in turn").click();
            },
            result : "SENSOR_002 plays a.bin now, then the others in turn at each camera restart.",
            // The camera takes the first file of its new list at once.
            check : async () =>
                /CaptureListFile: a\.bin/.test(bench.service.logTail(100000)) &&
                (await playing()).includes("In turn (sent from this page): a.bin, b.bin"),
            pictures : moving,
        },
        {
            name : "pause",
            act : () => page.click("button[data-action=pause]"),
            result : "Replay paused.",
            check : async () =>
                file().CONFIG.PauseEmulation === true &&
                (await page.textContent("#replay-state")) === "paused (1 replay sensor)",
            pictures : still,
        },
        {
            name : "resume",
            act : () => page.click("button[data-action=resume]"),
            result : "Replay resumed.",
            check : async () =>
                file().CONFIG.PauseEmulation === false &&
                (await page.textContent("#replay-state")) === "running (1 replay sensor)",
            pictures : moving,
        },
    ];
    for (const row of rows) {
        await row.act();
        await eventually(async () => (await actionResult(page)) === row.result,
                         `[${row.name}] no success on the page`);
        await eventually(row.check, `[${row.name}] not done`);
        assert.ok(await row.pictures(), `[${row.name}] the replay pictures are not as expected`);
    }
    const modes =
        await live.evaluate(() => Object.fromEntries([...document.querySelectorAll(".tile") ].map(
                                (t) => [t.dataset.key, t.dataset.mode])));
    // Every picture of both cameras is live.
    assert.deepEqual(modes, {
        "map" : "live",
        "s1-ir" : "live",
        "s1-x" : "live",
        "s1-y" : "live",
        "s1-z" : "live",
        "s2-ir" : "live",
        "s2-x" : "live",
        "s2-y" : "live",
        "s2-z" : "live",
    });
    assert.deepEqual(page.scriptErrors, []);
    assert.deepEqual(live.scriptErrors, []);
    bench.resetConfig();
});

test("the pages recover after the service restarts", TEST_TIMEOUT, async () => {
    bench.resetConfig();
    // All three in one browser, as a user would keep them open.
    const context = await bench.newContext();
    const pages = {
        live : await bench.openPage("index.html", context),
        zones : await bench.openPage("zones.html", context),
        setup : await bench.openPage("setup.html", context),
    };
    const frameCounts = async () => ({
        map : (await readTile(pages.live, "map")).frames,
        setupMap : Number(
            await pages.setup.evaluate(() => document.getElementById("map-box").dataset.frames)),
        answers : await pages.zones.evaluate(() => document.getElementById("frame").textContent),
    });
    for (const [name, page] of Object.entries(pages)) {
        await eventually(async () => (await connectionState(page)) === "connected",
                         `[${name}] not connected at first`);
    }
    await eventually(async () => (await frameCounts()).map >= 2, "no map picture at first");

    // SIGTERM ends the service cleanly (no SIGKILL after 5 s), streams and WebSockets open.
    assert.deepEqual(await bench.service.stop(), {code : 0, signal : null});
    for (const [name, page] of Object.entries(pages)) {
        await eventually(async () => (await connectionState(page)) === "reconnecting",
                         `[${name}] does not show the lost service`);
    }
    const away = await frameCounts();
    const tile = await readTile(pages.live, "map");
    assert.equal(tile.state, "retrying");
    assert.match(tile.sign, /^Connection lost: /);
    await bench.screenshot(pages.live, "live-service-away.png");

    await bench.service.start();
    for (const [name, page] of Object.entries(pages)) {
        await eventually(async () => (await connectionState(page)) === "connected",
                         `[${name}] does not reconnect`, 30000);
    }
    await eventually(
        async () => {
            const now = await frameCounts();
            return now.map >= away.map + 2 && now.setupMap >= away.setupMap + 2 &&
                   Number(now.answers) < Number(away.answers);
        },
        async () => `pictures or answers do not come back: before ${JSON.stringify(away)}, ` +
                    `now ${JSON.stringify(await frameCounts())}`,
        30000);
    // The zones page notes that the trigger states began anew.
    assert.equal(await pages.zones.evaluate(
                     () => document.querySelectorAll("#trigger-log tr.restart").length),
                 1);
    // Commands work again.
    await editField(pages.setup, "ZONE_001", "LevelLow", "30");
    await eventually(() => bench.service.config().ZONE_001.LevelLow === 30,
                     "a command after the restart does not reach the file");
    for (const page of Object.values(pages))
        assert.deepEqual(page.scriptErrors, []);
});
