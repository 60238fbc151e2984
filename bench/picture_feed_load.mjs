// The cost of the "/pictures" WebSocket to the main cycle, on this machine: the service watching
// two simulator cameras (30 frames a second each) with no picture client, then with 20 pages each
// subscribed to every picture (the map and four per camera: 9) over "/pictures", then with pages
// reading the same 9 pictures as MJPEG streams (one connection each; 2 pages, since 20 pages of
// 9 streams would need more connections than the service's table holds). Alternating rounds, so
// that the machine's other load falls on every phase alike. Rates come from the main-cycle and
// pipeline-run counters of "/metrics"; bytes per second per page from what the clients received.
// The figures that count are the ratios printed at the end, from one run.
//
//   DW_BINARY_DIR=$PWD/build node bench/picture_feed_load.mjs [SECONDS] [ROUNDS] [PAGES]
import http from "node:http";
import WebSocket from "ws";

import { curl, liveCamera, Service, Sim, sleep, stopAll } from "../tests/e2e/support.mjs";

const seconds = Number(process.argv[2] ?? 8);
const rounds = Number(process.argv[3] ?? 2);
const pageCount = Number(process.argv[4] ?? 20);
const streamPageCount = 2;
const pictures = ["tof_map", "tof1_ir", "tof1_x", "tof1_y", "tof1_z",
    "tof2_ir", "tof2_x", "tof2_y", "tof2_z"];

async function counters(service) {
    const metrics = (await curl(service.port, "/metrics")).body;
    const read = (name) => Number(metrics.match(new RegExp(`^${name} (\\d+)`, "m"))[1]);
    return { cycles: read("depthwatch_main_cycles_total"),
        runs: read("depthwatch_pipeline_runs_total") };
}

// One page on "/pictures": subscribes to every picture and counts what it receives.
function openFeedPage(port) {
    return new Promise((resolve, reject) => {
        const page = { bytes: 0, messages: 0, socket: new WebSocket(`ws://127.0.0.1:${port}/pictures`) };
        page.socket.on("open", () => page.socket.send(pictures.join(" ")));
        page.socket.on("message", (data, isBinary) => {
            if (!isBinary) {
                if (String(data).startsWith("Subscribed:")) resolve(page);
                else reject(new Error(String(data)));
                return;
            }
            page.bytes += data.length;
            page.messages += 1;
        });
        page.socket.on("error", reject);
    });
}

// One page of MJPEG streams: one connection per picture, every byte counted.
function openStreamPage(port) {
    const page = { bytes: 0, requests: [] };
    for (const name of pictures) {
        const request = http.get({ host: "127.0.0.1", port, path: `/${name}.mjpeg`, agent: false },
            (response) => response.on("data", (chunk) => { page.bytes += chunk.length; }));
        request.on("error", () => {});
        page.requests.push(request);
    }
    return page;
}

function closePages(pages) {
    for (const page of pages) {
        if (page.socket) page.socket.terminate();
        for (const request of page.requests ?? []) request.destroy();
    }
}

// Rates over `seconds` once the clients run: main cycles, pipeline runs, bytes per page.
async function measure(service, pages) {
    await sleep(2000); // the clients settle
    const start = await counters(service);
    const startBytes = pages.map((page) => page.bytes);
    const startTime = Date.now();
    await sleep(seconds * 1000);
    const end = await counters(service);
    const elapsed = (Date.now() - startTime) / 1000;
    const pageBytes = pages.length === 0 ? 0
        : pages.reduce((sum, page, i) => sum + page.bytes - startBytes[i], 0) / pages.length / elapsed;
    return { cycles: (end.cycles - start.cycles) / elapsed, runs: (end.runs - start.runs) / elapsed,
        pageBytes };
}

const simA = await Sim.start();
const simB = await Sim.start();
const zone = { Zone: "Desk", Enabled: true, X1: -500, X2: 500, Y1: 3000, Y2: 5000, Z1: 300,
    Z2: 2500, LevelHigh: 100, LevelLow: 20 };
const service = await Service.start({ config: {
    CONFIG: { SensorCount: 2, ZoneCount: 1, HumanDetect: true },
    SENSOR_001: liveCamera(simA.port), SENSOR_002: liveCamera(simB.port), ZONE_001: zone } });
try {
    const totals = { none: [], feed: [], streams: [] };
    for (let round = 0; round < rounds; round++) {
        totals.none.push(await measure(service, []));
        const feedPages = await Promise.all(Array.from({ length: pageCount },
            () => openFeedPage(service.port)));
        totals.feed.push(await measure(service, feedPages));
        closePages(feedPages);
        const streamPages = Array.from({ length: streamPageCount }, () => openStreamPage(service.port));
        totals.streams.push(await measure(service, streamPages));
        closePages(streamPages);
        console.log(`round ${round + 1}: ${JSON.stringify({ none: totals.none.at(-1),
            feed: totals.feed.at(-1), streams: totals.streams.at(-1) })}`);
    }
    const mean = (list, key) => list.reduce((sum, r) => sum + r[key], 0) / list.length;
    const none = { cycles: mean(totals.none, "cycles"), runs: mean(totals.none, "runs") };
    const feed = { cycles: mean(totals.feed, "cycles"), runs: mean(totals.feed, "runs"),
        pageBytes: mean(totals.feed, "pageBytes") };
    const streams = { cycles: mean(totals.streams, "cycles"), runs: mean(totals.streams, "runs"),
        pageBytes: mean(totals.streams, "pageBytes") };
    console.log(`without picture clients: ${none.cycles.toFixed(1)} main cycles/s, ` +
        `${none.runs.toFixed(1)} pipeline runs/s`);
    console.log(`${pageCount} pages x ${pictures.length} pictures on "/pictures": ` +
        `${feed.cycles.toFixed(1)} main cycles/s, ${feed.runs.toFixed(1)} runs/s, ` +
        `${(feed.pageBytes / 1000).toFixed(0)} kB/s per page`);
    console.log(`${streamPageCount} pages x ${pictures.length} MJPEG streams: ` +
        `${streams.cycles.toFixed(1)} main cycles/s, ${streams.runs.toFixed(1)} runs/s, ` +
        `${(streams.pageBytes / 1000).toFixed(0)} kB/s per page`);
    console.log(`main cycle rate with the pages / without: ${(feed.cycles / none.cycles).toFixed(3)}` +
        ` (pipeline runs: ${(feed.runs / none.runs).toFixed(3)})`);
    console.log(`bytes per second per page, "/pictures" / MJPEG streams: ` +
        `${(feed.pageBytes / streams.pageBytes).toFixed(3)}`);
} finally {
    await stopAll(service, simA, simB);
}
