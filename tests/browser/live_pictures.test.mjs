// The live view with two cameras in Debian's chromium against the real service: the room map and
// the four pictures of each camera all update over one "/pictures" WebSocket, at desktop and at
// phone size. Two camera simulators, each with one person walking.
import assert from "node:assert/strict";
import path from "node:path";
import {after, before, test} from "node:test";

import {Bench, screenshotDir, startSimulator} from "./service_harness.mjs";

const sceneArguments = [ "--people", "0", "--noise", "0", "--walk", "-2000,4000,2000,4000,1500" ];
const FRAME_RATE = 5;

let second = null; // the second camera's simulator: {child, address}

function sensor(name, camera, locationX) {
    return {
        Sensor : name,
        IsEnabled : true,
        IsLive : true,
        IpAddress : camera,
        FrameRate : FRAME_RATE,
        LocationX : locationX,
        LocationY : 100,
        LocationZ : 2500,
        AngleX : 60,
        AngleY : 0,
        AngleZ : 0,
        AngleD : 0
    };
}

function configFor({port, camera, webRoot}) {
    const view = {Zoom : 0.03, ShiftX : 160, ShiftY : 0, ShiftZ : 100, Width : 320, Height : 240};
    return {
        CONFIG : {
            Title : "Two cameras",
            RequestPort : port,
            WebRoot : webRoot,
            ViewCount : 1,
            SensorCount : 2,
            ZoneCount : 1,
            HumanDetect : true
        },
        VIEW_001 : {
            ...view,
            MapZoom : 0.03,
            MapShiftX : 160,
            MapShiftY : 0,
            MapWidth : 320,
            MapHeight : 240
        },
        SENSOR_001 : sensor("Left", camera, -500),
        SENSOR_002 : sensor("Right", second.address, 500),
        // The projections paint the points outside the zones only while there is a zone.
        ZONE_001 : {
            Zone : "Desk",
            Enabled : true,
            Border : true,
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
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
    const log = path.join(process.env.TMPDIR ?? "/tmp", `dw_second_camera_${process.pid}.log`);
    second = await startSimulator([...sceneArguments, "--seed", "2" ], log);
    await bench.start({sceneArguments, configFor});
});

after(async () => {
    await bench.stop();
    if (second)
        second.child.kill("SIGTERM");
});

// Every tile of the live view: key, mode, picture name, pictures painted and a fingerprint of
// the canvas.
function readTiles(page) {
    return page.evaluate(() => [...document.querySelectorAll(".tile")].map((root) => {
        const canvas = root.querySelector("canvas");
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let hash = 2166136261;
        for (let i = 0; i < pixels.length; i += 4)
            hash = Math.imul(hash ^ pixels[i] ^ (pixels[i + 1] << 8) ^ (pixels[i + 2] << 16),
                             16777619);
        return {
            key : root.dataset.key,
            mode : root.dataset.mode,
            state : root.dataset.state,
            picture : root.dataset.picture,
            frames : Number(root.dataset.frames),
            hash,
        };
    }));
}


const pictureNames =
    [ "tof_map", "tof1_ir", "tof1_x", "tof1_y", "tof1_z", "tof2_ir", "tof2_x", "tof2_y", "tof2_z" ];

test("two cameras: every picture updates over one connection", {timeout : 90000}, async (t) => {
    const sockets = [];
    const pictureRequests = [];
    const page = await bench.openPage("index.html", null, (p) => {
        p.on("websocket", (socket) => sockets.push(new URL(socket.url()).pathname));
        p.on("request", (request) => {
            if (/\.m?jpeg$/.test(new URL(request.url()).pathname))
                pictureRequests.push(request.url());
        });
    });
    const started = await bench.eventually(async () => {
        const tiles = await readTiles(page);
        return tiles.length === pictureNames.length && tiles.every((tile) => tile.frames >= 2)
                   ? tiles
                   : null;
    }, async () => `not every picture came: ${JSON.stringify(await readTiles(page))}`);
    assert.deepEqual(started.map((tile) => tile.picture), pictureNames);
    assert.ok(started.every((tile) => tile.mode === "live"));

    // Each picture comes several times more, and changes, within a few seconds.
    const from = Date.now();
    const WANTED = 5;
    const moved = await bench.eventually(
        async () => {
            const tiles = await readTiles(page);
            return tiles.every((tile, i) => tile.frames >= started[i].frames + WANTED &&
                                            tile.hash !== started[i].hash)
                       ? tiles
                       : null;
        },
        async () => `not every picture updates: from ${JSON.stringify(started)} to ` +
                    `${JSON.stringify(await readTiles(page))}`);
    const seconds = (Date.now() - from) / 1000;
    t.diagnostic(
        `${WANTED} new pictures of each of ${pictureNames.length} in ${seconds} s: ` +
        moved.map((tile, i) => `${tile.picture} ${tile.frames - started[i].frames}`).join(", "));

    // One WebSocket carries them all; no picture is fetched over HTTP.
    assert.equal(sockets.filter((socket) => socket === "/pictures").length, 1, sockets.join());
    assert.deepEqual(pictureRequests, []);
    assert.deepEqual(page.scriptErrors, []);
    await bench.screenshot(page, "live-two-cameras.png");

    // At phone size the tiles stack and nothing scrolls sideways; pictures go on coming.
    await page.setViewportSize({width : 390, height : 844});
    const phone = await readTiles(page);
    await bench.eventually(async () => {
        const tiles = await readTiles(page);
        return tiles.every((tile, i) => tile.frames >= phone[i].frames + 2);
    }, async () => `pictures stop at phone size: ${JSON.stringify(await readTiles(page))}`);
    const widths = await page.evaluate(
        () => ({scroll : document.documentElement.scrollWidth, view : window.innerWidth}));
    assert.ok(widths.scroll <= widths.view, `the page scrolls sideways: ${JSON.stringify(widths)}`);
    await page.screenshot(
        {path : path.join(screenshotDir, "live-two-cameras-phone.png"), fullPage : true});
});
