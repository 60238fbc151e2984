// Live view: the room map and every drawn sensor's infrared picture and x, y and z projections,
// all of them live over one WebSocket ("/pictures", docs/pictures.md): the page subscribes to
// the pictures shown and receives each new JPEG of them tagged with its name. A picture can be
// paused, which takes it out of the subscription.

import {Channel, CommandChannel, StatusChannel} from "./channels.js";
import {countOf, sectionName} from "./config-schema.js";
import {FramePainter, readPictureMessage, subscriptionText} from "./pictures.js";
import {element, scheduler, setupPage} from "./ui.js";

// A picture that has not come for this long is marked as stalled.
const STALL_MS = 3000;

const KIND_LABEL = {
    ir : "infrared",
    x : "x projection",
    y : "y projection",
    z : "z projection"
};

const {connection, errors} = setupPage("live");
const pictureLink = connection.link("pictures", "Pictures (/pictures)");
const tilesRoot = document.getElementById("tiles");

let tiles = []; // in display order

// The pictures of a configuration: the map, then four per enabled, visible sensor (the service
// draws no others), each with its picture name.
function pictureList(doc) {
    const list = [
        {
            key : "map",
            label : "Room map",
            picture : "tof_map",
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
                picture : `tof${n}_${kind}`,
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
        mode : "live", // or "off": paused by the user
        state : pictures.state === "open" ? "waiting" : "connecting",
        stateDetail : "",
        frames : 0,
        lastAt : 0,
        interval : 0,
        shownSince : Date.now(), // subscribed since, for the stall check before a first picture
    };
    tile.painter = new FramePainter(canvas, () => {
        tile.frames++;
        root.dataset.frames = String(tile.frames);
    });
    toggle.addEventListener("click", () => togglePicture(tile));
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

// The pictures wanted, sent whenever they change and whenever the connection opens.
function subscribe() {
    const names = tiles.filter((t) => t.mode === "live").map((t) => t.picture);
    pictures.send(subscriptionText(names));
}

function togglePicture(tile) {
    tile.mode = tile.mode === "live" ? "off" : "live";
    tile.interval = 0;
    tile.lastAt = 0;
    tile.shownSince = Date.now();
    setTileState(tile, tile.mode === "off"         ? "stopped"
                       : pictures.state === "open" ? "waiting"
                                                   : "connecting");
    subscribe();
}

const BADGE = {
    live : "LIVE",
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
    root.dataset.picture = tile.picture;
    tile.badge.textContent = BADGE[state] || state.toUpperCase();
    tile.toggle.textContent = mode === "live" ? "■ Pause" : "▶ Show";
    tile.toggle.title =
        mode === "live" ? "Stop receiving this picture" : "Receive this picture again";
    tile.rate.textContent =
        tile.interval > 0 && state === "live" ? `${(1000 / tile.interval).toFixed(1)}/s` : "";
    let sign = "";
    if (mode === "off")
        sign = "Paused: press ▶ Show to see this picture.";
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
        mode === "live" ? `${tile.picture}${
                              tile.lastAt
                                  ? ` · last picture ${new Date(tile.lastAt).toLocaleTimeString()}`
                                  : ""}`
                        : "";
}

function renderSummary() {
    const active = tiles.filter((t) => t.mode === "live");
    const count = (s) => active.filter((t) => t.state === s).length;
    document.getElementById("stream-budget").textContent =
        `Pictures shown: ${active.length} of ${tiles.length}, on one connection`;
    let state = "live";
    let detail = `${count("live")} of ${active.length} live`;
    if (pictures.state === "connecting")
        state = "connecting";
    else if (pictures.state !== "open" || count("retrying"))
        state = "retrying";
    else if (count("stalled")) {
        state = "stalled";
        detail += `, ${count("stalled")} stalled`;
    } else if (count("connecting") || count("waiting"))
        state = "waiting";
    pictureLink(state, detail);
}

// Builds the tiles for a configuration, keeping the pictures that stay and their modes.
function applyDocument(doc) {
    const {list, hidden} = pictureList(doc);
    const note = document.getElementById("sensor-note");
    note.hidden = hidden.length === 0;
    note.textContent =
        hidden.length ? `Enabled but not drawn (IsVisible is off): ${hidden.join(", ")}.` : "";
    const same = list.length === tiles.length &&
                 list.every((tileInfo, i) =>
                                tiles[i].key === tileInfo.key && tiles[i].label === tileInfo.label);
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
    tiles = next;
    tilesRoot.replaceChildren(...tiles.map((t) => t.root));
    tiles.forEach(renderTile);
    subscribe();
    renderSummary();
}

// A picture message: painted on its tile, if the tile still shows that picture.
function takePicture(buffer) {
    const message = readPictureMessage(buffer);
    if (!message)
        return;
    const tile = tiles.find((t) => t.picture === message.name);
    if (!tile || tile.mode !== "live")
        return;
    const at = Date.now();
    noteArrival(tile, at);
    tile.painter.show(new Blob([ message.jpeg ], {type : "image/jpeg"}));
    if (tile.state !== "live")
        setTileState(tile, "live");
}

// Marks pictures that stopped coming, and every picture while the connection is down.
function checkPictures() {
    const now = Date.now();
    for (const tile of tiles) {
        if (tile.mode !== "live")
            continue;
        if (pictures.state !== "open") {
            if (tile.state !== "retrying" || tile.stateDetail !== pictureDetail)
                setTileState(tile, "retrying", pictureDetail);
            continue;
        }
        const quiet = now - Math.max(tile.lastAt, tile.shownSince);
        if (quiet > STALL_MS && tile.state !== "stalled")
            setTileState(tile, "stalled", `no new picture for ${Math.round(quiet / 1000)} s`);
    }
}

let pictureDetail = "";
const pictures = new Channel("/pictures", {
    onOpen : () => {
        for (const tile of tiles) {
            tile.shownSince = Date.now();
            if (tile.mode === "live")
                setTileState(tile, "waiting");
        }
        subscribe();
    },
    onMessage : (text) => {
        if (text.startsWith("ERROR"))
            errors.add(text);
    },
    onBinary : takePicture,
    onState : (state, detail) => {
        pictureDetail = detail;
        checkPictures();
        renderSummary();
    },
});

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
setInterval(checkPictures, 250);
pictures.start();
status.start();
commands.start();
