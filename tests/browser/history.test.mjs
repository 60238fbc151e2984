// The history page in Debian's chromium against the real service: one person walks back and
// forth through the zone "Desk" across the room; the charts show the entries, exits and the
// peak the service counted, the heatmap is brightest on the walked line, and every page keeps
// to a phone-sized screen without scrolling sideways. Screenshots of each page at desktop and
// phone size.
import assert from "node:assert/strict";
import path from "node:path";
import {after, before, test} from "node:test";

import {Bench, desktopViewport, screenshotDir} from "./service_harness.mjs";

// The walk: along y = 4000 from x = -2000 to 2000 and back; every leg crosses Desk once.
const WALK_Y = 4000;
const WALK_X = [ -2000, 2000 ];
const sceneArguments =
    [ "--people", "0", "--noise", "0", "--walk", `${WALK_X[0]},${WALK_Y},${WALK_X[1]},${WALK_Y},1500` ];
const MAP = {MapZoom : 0.03, MapShiftX : 160, MapShiftY : 0, MapWidth : 320, MapHeight : 240};
const phoneViewport = {width : 390, height : 844};

function configFor({port, camera, webRoot}) {
    return {
        CONFIG : {
            Title : "History",
            RequestPort : port,
            WebRoot : webRoot,
            ViewCount : 1,
            SensorCount : 1,
            ZoneCount : 1,
            HumanDetect : true
        },
        VIEW_001 :
            {Zoom : 0.03, ShiftX : 160, ShiftY : 0, ShiftZ : 100, Width : 320, Height : 240, ...MAP},
        SENSOR_001 : {
            Sensor : "Camera",
            IsEnabled : true,
            IsLive : true,
            IpAddress : camera,
            FrameRate : 2, // 10 frames a second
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

before(async () => { await bench.start({sceneArguments, configFor}); });
after(async () => { await bench.stop(); });


// Entries and exits since start of Desk, as the service counts them now.
async function deskCounts() {
    const response = await fetch(bench.service.url("/json?[zones]"));
    const desk = JSON.parse(await response.text()).zones.find((z) => z.name === "Desk");
    return {entries : desk.enter[0], exits : desk.exit[0]};
}

// What the Desk panel shows: its totals, the sums of the series its charts hold and how many
// pixels of each bar colour the counts chart painted.
function readDesk(page) {
    return page.evaluate(() => {
        const root = document.querySelector('.zone-history[data-zone="Desk"]');
        if (!root)
            return null;
        const sum = (values) => values.reduce((a, b) => a + (b ?? 0), 0);
        const counts = root.querySelector(".chart-counts").chart;
        const people = root.querySelector(".chart-people").chart;
        const canvas = root.querySelector(".chart-counts canvas");
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        // Pixels of the entries' green bars and the exits' orange ones (the grid is grey).
        let green = 0;
        let orange = 0;
        for (let i = 0; i < pixels.length; i += 4) {
            const [r, g, b, a] = [ pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3] ];
            green += a > 0 && g > r + 30 && g > b + 30 ? 1 : 0;
            orange += a > 0 && r > g + 40 && r > b + 60 ? 1 : 0;
        }
        return {
            entries : Number(root.dataset.entries),
            exits : Number(root.dataset.exits),
            peak : Number(root.dataset.peak),
            summary : root.querySelector(".zone-summary").textContent,
            chartEntries : sum(counts.data[1]),
            chartExits : sum(counts.data[2]),
            chartPeak : Math.max(0, ...people.data[2].map((v) => v ?? 0)),
            minutes : counts.data[0].length,
            bars : {green, orange},
        };
    });
}

test("the charts show the counts of the walk", {timeout : 120000}, async () => {
    const page = await bench.openPage("history.html");
    // A few legs of the walk: each crosses Desk once.
    await bench.eventually(async () => {
        const desk = await readDesk(page);
        return desk && desk.entries >= 3 && desk.exits >= 3;
    }, async () => `the charts show too few crossings: ${JSON.stringify(await readDesk(page))}`);
    // The page asks every few seconds, the walk crosses every 2.7 s: in a quiet moment the page
    // shows exactly what the service counts.
    let service = null;
    const desk = await bench.eventually(async () => {
        const shown = await readDesk(page);
        service = await deskCounts();
        return shown.entries === service.entries && shown.exits === service.exits ? shown : null;
    }, async () => `the page never shows the service's counts ${JSON.stringify(service)}: ` +
                   JSON.stringify(await readDesk(page)));
    // One person walks: never more than one inside.
    assert.equal(desk.peak, 1);
    assert.equal(desk.chartPeak, 1);
    // The charts hold what the totals say, one point per minute of the hour.
    assert.equal(desk.chartEntries, desk.entries);
    assert.equal(desk.chartExits, desk.exits);
    assert.equal(desk.minutes, 60);
    assert.ok(desk.bars.green > 0 && desk.bars.orange > 0, `bars painted: ${JSON.stringify(desk.bars)}`);
    assert.match(desk.summary, new RegExp(`${desk.entries} entries, ${desk.exits} exits`));

    // The day holds the same crossings (the service started minutes ago) over 1440 minutes.
    await page.selectOption("#range", "day");
    const day = await readDesk(page);
    assert.equal(day.minutes, 24 * 60);
    assert.ok(day.entries >= desk.entries, JSON.stringify({desk, day}));
    assert.deepEqual(page.scriptErrors, []);
});

// The heat layer's pixels: the row and column of the most opaque one, and the mean opacity on
// the walked line's band of rows against the rest.
function readHeat(page, bandTop, bandBottom) {
    return page.evaluate(([top, bottom]) => {
        const layer = document.getElementById("heat-layer");
        if (layer.width === 0 || !(Number(layer.dataset.cells) > 0))
            return null;
        const pixels = layer.getContext("2d").getImageData(0, 0, layer.width, layer.height).data;
        let best = {alpha : -1, x : -1, y : -1};
        let band = 0, bandCount = 0, rest = 0, restCount = 0;
        for (let y = 0; y < layer.height; ++y) {
            for (let x = 0; x < layer.width; ++x) {
                const alpha = pixels[(y * layer.width + x) * 4 + 3];
                if (alpha > best.alpha)
                    best = {alpha, x, y};
                if (y >= top && y < bottom) {
                    band += alpha;
                    bandCount++;
                } else {
                    rest += alpha;
                    restCount++;
                }
            }
        }
        return {
            best,
            band : band / bandCount,
            rest : rest / restCount,
            minutes : Number(layer.dataset.minutes),
            width : layer.width,
        };
    }, [ bandTop, bandBottom ]);
}

test("the heatmap is brightest on the walked line", {timeout : 120000}, async () => {
    const page = await bench.openPage("history.html");
    // The walked line on the map and the band of cells (8 pixels) around it.
    const lineRow = MAP.MapZoom * WALK_Y + MAP.MapShiftY;
    const bandTop = Math.floor(lineRow / 8) * 8 - 8;
    const bandBottom = bandTop + 24;
    const left = MAP.MapZoom * WALK_X[0] + MAP.MapShiftX;
    const right = MAP.MapZoom * WALK_X[1] + MAP.MapShiftX;
    // Long enough for the walk to cover the line: a leg takes 2.7 s.
    await sleep(6000);
    const heat = await bench.eventually(() => readHeat(page, bandTop, bandBottom),
                                  async () => "the heatmap stays empty");
    assert.equal(heat.width, MAP.MapWidth);
    assert.ok(heat.best.y >= bandTop && heat.best.y < bandBottom, JSON.stringify(heat));
    assert.ok(heat.best.x >= left - 8 && heat.best.x <= right + 8, JSON.stringify(heat));
    assert.ok(heat.band > 10 * Math.max(heat.rest, 0.1), JSON.stringify(heat));

    // The window chosen in the page is the one asked for.
    await page.selectOption("#heat-minutes", "5");
    await bench.eventually(async () => (await readHeat(page, bandTop, bandBottom))?.minutes === 5,
                     async () => "the heatmap did not take 5 minutes");
    assert.deepEqual(page.scriptErrors, []);
});

const pages = [ "index.html", "zones.html", "history.html", "setup.html" ];

test("every page at desktop and phone size, no sideways scrolling", {timeout : 120000},
     async () => {
         for (const name of pages) {
             const page = await bench.openPage(name);
             const base = name.replace(".html", "");
             // Let the pictures and answers come.
             await sleep(name === "history.html" ? 4000 : 2500);
             await bench.screenshot(page, `${base}-desktop.png`);
             await page.setViewportSize(phoneViewport);
             await sleep(1000);
             const widths = await page.evaluate(
                 () => ({scroll : document.documentElement.scrollWidth, view : window.innerWidth}));
             assert.ok(widths.scroll <= widths.view,
                       `${name} scrolls sideways at phone size: ${JSON.stringify(widths)}`);
             await page.screenshot(
                 {path : path.join(screenshotDir, `${base}-phone.png`), fullPage : true});
             await page.setViewportSize(desktopViewport);
             assert.deepEqual(page.scriptErrors, [], name);
             await page.context().close();
         }
     });
