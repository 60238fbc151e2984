// Live view: the room map and every drawn sensor's infrared picture and x, y and z projections.
// At most MAX_STREAMS of them stream at once; the rest are refreshed in turn as single pictures
// where the service offers one (the infrared and z pictures and the map), or wait for the user
// to choose them for streaming (the x and y projections, which exist only as streams).

import {CommandChannel, StatusChannel} from "./channels.js";
import {countOf, sectionName} from "./config-schema.js";
import {fetchSnapshot, FramePainter, MjpegSource} from "./pictures.js";
import {element, scheduler, setupPage} from "./ui.js";

const MAX_STREAMS = 4;
const SNAPSHOT_TIMEOUT_MS = 5000;
const SNAPSHOT_GAP_MS = 200;

const KIND_LABEL = {
    ir : "infrared",
    x : "x projection",
    y : "y projection",
    z : "z projection"
};

const {connection, errors} = setupPage("live");
const streamLink = connection.link("pictures", "Pictures");
const tilesRoot = document.getElementById("tiles");

let tiles = []; // in display order
let chooseCounter = 0;

// The pictures of a configuration: the map, then four per enabled, visible sensor (the service
// draws no others).
function pictureList(doc) {
    const list = [
        {
            key : "map",
            label : "Room map",
            stream : "/tof_map.mjpeg",
            snapshot : "/tof_map.jpeg",
        },
    ];
    const hidden = [];
    const count = countOf(doc, "SENSOR");
    for (let n = 1; n <= count; n++) {
        const s = doc[sectionName("SENSOR", n)] || {};
        if (s.IsEnabled !== true)
            continue;
        if (s.IsVisible === false) {
            hidden.push(sectionName("SENSOR", n));
            continue;
        }
        const name = typeof s.Sensor === "string" && s.Sensor ? s.Sensor : sectionName("SENSOR", n);
        for (const kind of ["ir", "x", "y", "z"]) {
            list.push({
                key : `s${n}-${kind}`,
                label : `${name} · ${KIND_LABEL[kind]}`,
                stream : `/tof${n}_${kind}.mjpeg`,
                snapshot : kind === "ir" || kind === "z" ? `/tof${n}_${kind}.jpeg` : null,
            });
        }
    }
    return {list, hidden};
}

function makeTile(tileInfo) {
    const canvas = element("canvas", {width : 320, height : 240});
    const sign = element("div", {class : "frame-sign"});
    const badge = element("span", {class : "badge"});
    const rate = element("span", {class : "rate"});
    const toggle = element("button", {type : "button", class : "stream-toggle"});
    const detail = element("div", {class : "tile-detail"});
    const root = element(
        "figure",
        {class : "tile", "data-key" : tileInfo.key, "data-frames" : "0"},
        element(
            "figcaption",
            {},
            element("span", {class : "tile-title", text : tileInfo.label}),
            badge,
            rate,
            toggle,
            ),
        element("div", {class : "frame"}, canvas, sign),
        detail,
    );
    const tile = {
        ...tileInfo,
        root,
        canvas,
        sign,
        badge,
        rate,
        toggle,
        detail,
        mode : "off",
        state : "stopped",
        stateDetail : "",
        frames : 0,
        lastAt : 0,
        interval : 0,
        chosenAt : 0,
        placed : false, // given its first mode
        source : null,
    };
    tile.painter = new FramePainter(canvas, () => {
        tile.frames++;
        root.dataset.frames = String(tile.frames);
    });
    toggle.addEventListener("click", () => toggleStream(tile));
    return tile;
}

function noteArrival(tile, at) {
    if (tile.lastAt) {
        const gap = at - tile.lastAt;
        tile.interval = tile.interval ? tile.interval * 0.8 + gap * 0.2 : gap;
    }
    tile.lastAt = at;
}

function setTileState(tile, state, detail = "") {
    tile.state = state;
    tile.stateDetail = detail;
    renderTile(tile);
    renderSummary();
}

function startStream(tile) {
    tile.source = new MjpegSource(tile.stream, {
        onFrame : (blob, info) => {
            noteArrival(tile, info.at);
            tile.painter.show(blob);
        },
        onState : (state, detail) => setTileState(tile, state, detail),
    });
    tile.source.start();
}

function setMode(tile, mode) {
    if (tile.mode === mode)
        return;
    if (tile.source) {
        tile.source.stop();
        tile.source = null;
    }
    tile.mode = mode;
    tile.interval = 0;
    tile.lastAt = 0;
    if (mode === "stream") {
        tile.chosenAt = ++chooseCounter;
        startStream(tile);
    } else {
        setTileState(tile, mode === "snapshot" ? "connecting" : "stopped");
    }
    renderTile(tile);
    renderSummary();
}

// The mode a picture falls back to when it does not stream.
function restingMode(tile) { return tile.snapshot ? "snapshot" : "off"; }

function toggleStream(tile) {
    if (tile.mode === "stream") {
        setMode(tile, restingMode(tile));
        return;
    }
    const streaming = tiles.filter((t) => t.mode === "stream");
    if (streaming.length >= MAX_STREAMS) {
        // Give the connection of the picture chosen longest ago to this one.
        const oldest = streaming.reduce((a, b) => (a.chosenAt <= b.chosenAt ? a : b));
        setMode(oldest, restingMode(oldest));
    }
    setMode(tile, "stream");
}

const BADGE = {
    live : "LIVE",
    snapshot : "SNAPSHOTS",
    stalled : "STALLED",
    waiting : "WAITING",
    connecting : "CONNECTING",
    retrying : "RECONNECTING",
    stopped : "OFF",
};

function renderTile(tile) {
    const {root, state, mode} = tile;
    root.dataset.mode = mode;
    root.dataset.state = state;
    root.dataset.path = mode === "stream" ? tile.stream : mode === "snapshot" ? tile.snapshot : "";
    tile.badge.textContent = BADGE[state] || state.toUpperCase();
    tile.toggle.textContent = mode === "stream" ? "■ Stop stream" : "▶ Stream";
    tile.toggle.title = mode === "stream"
                            ? "Stop streaming this picture (frees a connection)"
                            : `Stream this picture (at most ${MAX_STREAMS} at a time)`;
    tile.rate.textContent = tile.interval > 0 && (state === "live" || state === "snapshot")
                                ? `${(1000 / tile.interval).toFixed(1)}/s`
                                : "";
    let sign = "";
    if (mode === "off")
        sign = "Not streaming: press ▶ Stream to see this picture.";
    else if (state === "stalled")
        sign = `Stalled: ${tile.stateDetail || "no new picture"}.`;
    else if (state === "retrying")
        sign = `Connection lost: ${tile.stateDetail}.`;
    else if (state === "waiting" || state === "connecting") {
        sign = tile.frames ? "" : "Waiting for the first picture…";
    }
    tile.sign.textContent = sign;
    tile.sign.hidden = !sign;
    tile.detail.textContent =
        root.dataset.path
            ? `${root.dataset.path}${
                  tile.lastAt ? ` · last picture ${new Date(tile.lastAt).toLocaleTimeString()}`
                              : ""}`
                              : "";
}

function renderSummary() {
    const active = tiles.filter((t) => t.mode !== "off");
    const count = (s) => active.filter((t) => t.state === s).length;
    const streams = tiles.filter((t) => t.mode === "stream").length;
    document.getElementById("stream-budget").textContent =
        `Streams in use: ${streams} of ${MAX_STREAMS}`;
    let state = "live";
    let detail = `${count("live") + count("snapshot")} of ${active.length} live`;
    if (count("retrying"))
        state = "retrying";
    else if (count("stalled")) {
        state = "stalled";
        detail += `, ${count("stalled")} stalled`;
    } else if (count("connecting") || count("waiting"))
        state = "waiting";
    streamLink(state, detail);
}

// Builds the tiles for a configuration, keeping the pictures that stay and their modes.
function applyDocument(doc) {
    const {list, hidden} = pictureList(doc);
    const note = document.getElementById("sensor-note");
    note.hidden = hidden.length === 0;
    note.textContent =
        hidden.length ? `Enabled but not drawn (IsVisible is off): ${hidden.join(", ")}.` : "";
    const same =
        list.length === tiles.length &&
        list.every((tileInfo, i) => tiles[i].key === tileInfo.key && tiles[i].label === tileInfo.label);
    if (same)
        return;
    const old = new Map(tiles.map((t) => [t.key, t]));
    const next = list.map((tileInfo) => {
        const kept = old.get(tileInfo.key);
        if (kept && kept.label === tileInfo.label) {
            old.delete(tileInfo.key);
            return kept;
        }
        return makeTile(tileInfo);
    });
    for (const gone of old.values())
        setMode(gone, "off");
    tiles = next;
    tilesRoot.replaceChildren(...tiles.map((t) => t.root));
    // New pictures stream while the budget allows, in display order.
    let streaming = tiles.filter((t) => t.mode === "stream").length;
    for (const tile of tiles) {
        if (tile.placed)
            continue;
        tile.placed = true;
        if (streaming < MAX_STREAMS) {
            setMode(tile, "stream");
            streaming++;
        } else {
            setMode(tile, restingMode(tile));
        }
        renderTile(tile);
    }
    renderSummary();
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// One single-picture request at a time, taking the snapshot pictures in turn; each request is
// answered when the service draws its next picture.
async function snapshotLoop() {
    let turn = 0;
    let failures = 0;
    for (;;) {
        const waiting = tiles.filter((t) => t.mode === "snapshot");
        if (waiting.length === 0) {
            await sleep(300);
            continue;
        }
        const tile = waiting[turn++ % waiting.length];
        const started = Date.now();
        try {
            const blob = await fetchSnapshot(tile.snapshot, SNAPSHOT_TIMEOUT_MS);
            failures = 0;
            if (tile.mode === "snapshot") {
                noteArrival(tile, Date.now());
                tile.painter.show(blob);
                setTileState(tile, "snapshot");
            }
        } catch (e) {
            failures++;
            if (tile.mode === "snapshot") {
                const timedOut = e.message === "no picture in time";
                setTileState(tile, timedOut ? "stalled" : "retrying", e.message);
            }
        }
        if (failures)
            await sleep(Math.min(5000, 250 * 2 ** failures));
        else
            await sleep(Math.max(0, SNAPSHOT_GAP_MS - (Date.now() - started)));
    }
}

// The status line: frame, camera time, people and triggered zones.
let lastAnswer = null;
const renderStatus = scheduler(() => {
    const a = lastAnswer;
    if (!a)
        return;
    document.getElementById("frame").textContent = a.frame ?? "–";
    document.getElementById("camera-time").textContent = a.timestamp ?? "–";
    document.getElementById("people-count").textContent =
        Array.isArray(a.humans) ? String(a.humans.length) : "–";
    if (Array.isArray(a.zones)) {
        const on = a.zones.filter((z) => z && z.triggered === true).map((z) => z.name);
        document.getElementById("triggered-zones").textContent = on.length ? on.join(", ") : "none";
    }
});

const status = new StatusChannel("[zones][humans]", {
    onAnswer : (answer) => {
        if (!Array.isArray(answer.zones) && !Array.isArray(answer.humans))
            return;
        lastAnswer = answer;
        renderStatus();
    },
    onError : (message) => errors.add(message),
    onState : connection.link("status", "Status (/json)"),
});

const commands = new CommandChannel({
    onDocument : applyDocument,
    onError : (message, command) => errors.add(message, command),
    onState : connection.link("commands", "Configuration (/config)"),
});

applyDocument({CONFIG : {SensorCount : 0}});
setInterval(() => tiles.forEach(renderTile), 1000); // keeps rates and picture times current
status.start();
commands.start();
snapshotLoop();
