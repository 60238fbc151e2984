// Set-up: the configuration document by section, edited key by key through set commands; adding
// and deleting zones, views and sensors; camera reset; pausing replay; choosing replay files; and
// drawing a zone's rectangle on the room map.

import {Channel, CommandChannel} from "./channels.js";
import {
    addCommand,
    COUNT_KEY,
    countOf,
    deleteCommand,
    displayValue,
    keyType,
    needsRestart,
    orderedKeys,
    orderedSections,
    parseSectionName,
    pauseCommands,
    replayListCommand,
    sectionInUse,
    sectionName,
    setCommand,
    takenAtStartOnly,
} from "./config-schema.js";
import {
    boundsFromDrag,
    clientToPicture,
    mapSettings,
    mapToRoom,
    zoneRectOnMap
} from "./map-geometry.js";
import {FramePainter, MjpegSource} from "./pictures.js";
import {parseStatusText, zonesOfDocument} from "./status.js";
import {element, setupPage} from "./ui.js";

const CONFIRM_MS = 4000;
const CAPTURE_RETRY_MS = 3000;

const {connection, errors} = setupPage("setup");
const restartBox = document.getElementById("restart-cameras");
const sectionsRoot = document.getElementById("sections");

let doc = null;

const commands = new CommandChannel({
    onDocument : (d) => {
        doc = d;
        renderAll();
    },
    onError : (message, command) => errors.add(message, command),
    onState : connection.link("commands", "Configuration (/config)"),
});

function isObject(v) { return v !== null && typeof v === "object" && !Array.isArray(v); }

function showResult(node, state, text) {
    node.dataset.state = state;
    node.textContent = text;
}

// Sends commands in order, stopping at the first that fails, then reloads the document.
// Returns true when every command was accepted.
async function runCommands(list, resultNode, doneText) {
    showResult(resultNode, "pending", "Sending…");
    for (const command of list) {
        const reply = await commands.send(command);
        if (reply.kind !== "ok" && reply.kind !== "other") {
            showResult(resultNode, "error", `${command}: ${reply.text}`);
            await commands.fetchDocument();
            return false;
        }
    }
    await commands.fetchDocument();
    showResult(resultNode, "ok", doneText);
    return true;
}

// A button that must be pressed twice within a few seconds.
function confirmingButton(label, confirmLabel, action) {
    const button = element("button", {type : "button", text : label});
    let armedUntil = 0;
    button.addEventListener("click", () => {
        const now = Date.now();
        if (now > armedUntil) {
            armedUntil = now + CONFIRM_MS;
            button.textContent = confirmLabel;
            button.dataset.armed = "true";
            setTimeout(() => {
                if (Date.now() >= armedUntil) {
                    button.textContent = label;
                    delete button.dataset.armed;
                }
            }, CONFIRM_MS);
            return;
        }
        armedUntil = 0;
        button.textContent = label;
        delete button.dataset.armed;
        action();
    });
    return button;
}

// ---- Actions ------------------------------------------------------------------------------

const actionResult = document.getElementById("action-result");

function wireActions() {
    const on = (selector, handler) => {
        for (const b of document.querySelectorAll(selector))
            b.addEventListener("click", () => handler(b));
    };
    on(
        "button[data-action=reload]",
        () => runCommands([], actionResult, "Configuration reloaded."),
    );
    on("button[data-action=add]", (b) => {
        const built = addCommand(b.dataset.kind);
        const extra = b.dataset.kind === "SENSOR" ? " The cameras were restarted." : "";
        runCommands([ built.command ], actionResult,
                    `Added a ${b.dataset.kind.toLowerCase()} section.${extra}`);
    });
    on(
        "button[data-action=reset]",
        () => runCommands([ "reset" ], actionResult,
                          "The cameras were closed, opened and started again."),
    );
    on(
        "button[data-action=pause]",
        () => runCommands(pauseCommands(true), actionResult, "Replay paused."),
    );
    on(
        "button[data-action=resume]",
        () => runCommands(pauseCommands(false), actionResult, "Replay resumed."),
    );
}

function renderReplayState() {
    const paused = isObject(doc && doc.CONFIG) && doc.CONFIG.PauseEmulation === true;
    const replaying = replaySensors().length;
    document.getElementById("replay-state").textContent =
        (paused ? "paused" : "running") +
        (replaying ? ` (${replaying} replay sensor${replaying > 1 ? "s" : ""})`
                   : " (no replay sensor)");
}

// ---- Configuration sections ---------------------------------------------------------------

let structure = "";
const openState = new Map(); // section -> open, as the user left it

function structureOf(d) {
    return orderedSections(d)
        .map((s) => {
            const members = d[s];
            if (!isObject(members))
                return `${s}=value`;
            const keys = orderedKeys(s, members).map((k) => `${k}/${keyType(s, k, members[k])}`);
            return `${s}:${sectionInUse(d, s)}:${keys.join(",")}`;
        })
        .join("|");
}

function keyNote(section, key) {
    const notes = [];
    if (takenAtStartOnly(section, key))
        notes.push("taken at the service's start");
    if (needsRestart(section, key))
        notes.push("cameras take it when opened");
    if (section === "CONFIG" && Object.values(COUNT_KEY).includes(key)) {
        notes.push("prefer Add and Delete");
    }
    return notes.join("; ");
}

function sectionTitle(section, members) {
    const {prefix} = parseSectionName(section);
    if (!prefix || prefix === "CONFIG")
        return prefix ? "global settings" : "";
    const nameKey = {VIEW : "View", SENSOR : "Sensor", ZONE : "Zone"}[prefix];
    const name = members[nameKey];
    return typeof name === "string" && name !== section ? `“${name}”` : "";
}

function buildInput(type, value) {
    if (type === "bool") {
        const box = element("input", {type : "checkbox"});
        box.checked = value === true;
        return box;
    }
    if (type === "json")
        return element("code", {class : "json-value", text : JSON.stringify(value)});
    const input = element("input", {
        type : "text",
        spellcheck : "false",
        autocomplete : "off",
        inputmode : type === "int"     ? "numeric"
                    : type === "float" ? "decimal"
                                       : null,
    });
    input.value = displayValue(type, value);
    return input;
}

function buildRow(section, key, value) {
    const type = keyType(section, key, value);
    const input = buildInput(type, value);
    input.setAttribute("aria-label", `${section} ${key}`);
    input.dataset.section = section;
    input.dataset.key = key;
    const note =
        element("td", {class : "note", text : value === null ? "not set" : keyNote(section, key)});
    const row = element(
        "tr",
        {"data-key" : key, "data-type" : type},
        element("th", {scope : "row", text : key}),
        element("td", {class : "value"}, input),
        element("td", {class : "type", text : type}),
        note,
    );
    if (type === "json")
        return row;
    input.addEventListener("change", () => commitRow(section, key, type, input, row, note));
    if (type !== "bool") {
        input.addEventListener("keydown", (e) => {
            if (e.key === "Escape") {
                input.value = displayValue(type, currentValue(section, key));
                input.blur();
            }
        });
    }
    return row;
}

function buildSection(section) {
    const members = doc[section];
    const {prefix, number} = parseSectionName(section);
    const inUse = sectionInUse(doc, section);
    const open = openState.has(section) ? openState.get(section) : inUse && prefix !== null;
    const details = element("details", {class : "section", "data-section" : section, open});
    details.addEventListener("toggle", () => openState.set(section, details.open));
    const badges = [];
    if (prefix && !inUse) {
        badges.push(element(
            "span", {class : "badge muted", text : `not in use (above ${COUNT_KEY[prefix]})`}));
    }
    if (!prefix)
        badges.push(element("span", {class : "badge muted", text : "not read by the service"}));
    details.append(
        element(
            "summary",
            {},
            element("span", {class : "section-name", text : section}),
            element("span", {class : "section-title", text : sectionTitle(section, members)}),
            ...badges,
            ),
    );
    if (prefix && prefix !== "CONFIG" && inUse) {
        const built = deleteCommand(section);
        const tools = element("div", {class : "section-tools"});
        if (built.error) {
            tools.append(element("span", {class : "hint", text : built.error}));
        } else {
            const restarts = prefix === "SENSOR" ? " (restarts the cameras)" : "";
            tools.append(
                confirmingButton(`Delete ${section}`, `Press again to delete ${section}${restarts}`,
                                 () => {
                                     const later = number < countOf(doc, prefix)
                                                       ? " Later sections moved down by one."
                                                       : "";
                                     runCommands([ built.command ], actionResult,
                                                 `Deleted ${section}.${later}`);
                                 }),
            );
        }
        details.append(tools);
    }
    const body = element("tbody");
    for (const key of orderedKeys(section, members))
        body.append(buildRow(section, key, members[key]));
    details.append(element("table", {class : "keys"}, body));
    return details;
}

function buildOtherValues(names) {
    const body = element("tbody");
    for (const name of names) {
        body.append(
            element(
                "tr",
                {},
                element("th", {scope : "row", text : name}),
                element("td", {},
                        element("code", {class : "json-value", text : JSON.stringify(doc[name])})),
                ),
        );
    }
    return element(
        "details",
        {class : "section", "data-section" : "(values)", open : true},
        element("summary", {},
                element("span", {class : "section-name", text : "Other top-level values"})),
        element("table", {class : "keys"}, body),
    );
}

function currentValue(section, key) {
    const members = doc && doc[section];
    return isObject(members) ? members[key] : undefined;
}

async function commitRow(section, key, type, input, row, note) {
    const value = type === "bool" ? input.checked : input.value;
    const stored = currentValue(section, key);
    if (type !== "bool" && value === displayValue(type, stored)) {
        row.dataset.state = "";
        note.textContent = keyNote(section, key);
        return;
    }
    const restart = restartBox.checked && needsRestart(section, key);
    const built = setCommand(section, key, type, value, {restart});
    if (built.error) {
        row.dataset.state = "invalid";
        note.textContent = `Not sent: ${built.error}`;
        return;
    }
    row.dataset.state = "pending";
    note.textContent = restart ? "sending (cameras restart)…" : "sending…";
    const reply = await commands.send(built.command);
    if (reply.kind === "ok" || reply.kind === "other") {
        row.dataset.state = "saved";
        note.textContent = "saved";
    } else {
        row.dataset.state = "error";
        note.textContent = reply.text;
        if (type === "bool")
            input.checked = stored === true;
        else
            input.value = displayValue(type, stored);
    }
    await commands.fetchDocument();
}

// Puts the document's values into the existing inputs, leaving the one being edited alone.
function refreshValues() {
    for (const input of sectionsRoot.querySelectorAll("input[data-section]")) {
        if (input === document.activeElement)
            continue;
        const {section, key} = input.dataset;
        const row = input.closest("tr");
        const value = currentValue(section, key);
        if (input.type === "checkbox")
            input.checked = value === true;
        else
            input.value = displayValue(row.dataset.type, value);
        if (row.dataset.state === "invalid") {
            row.dataset.state = "";
            row.querySelector(".note").textContent = keyNote(section, key);
        }
    }
}

function renderSections() {
    const next = structureOf(doc);
    if (next === structure) {
        refreshValues();
        return;
    }
    structure = next;
    const focused = document.activeElement;
    const keep =
        focused && focused.dataset && focused.dataset.section
            ? {section : focused.dataset.section, key : focused.dataset.key, value : focused.value}
            : null;
    const names = orderedSections(doc);
    const sections = names.filter((n) => isObject(doc[n])).map(buildSection);
    const others = names.filter((n) => !isObject(doc[n]));
    if (others.length)
        sections.push(buildOtherValues(others));
    sectionsRoot.replaceChildren(...sections);
    if (keep) {
        const again = sectionsRoot.querySelector(
            `input[data-section="${CSS.escape(keep.section)}"][data-key="${CSS.escape(keep.key)}"]`,
        );
        if (again) {
            if (again.type !== "checkbox")
                again.value = keep.value;
            again.focus();
        }
    }
}

// ---- Replay files -------------------------------------------------------------------------

let captureFiles = null;
let captureWanted = false;
let captureAskedAt = 0;
const sentLists = new Map(); // sensor section -> files sent from this page

function askCaptures() {
    captureWanted = true;
    if (captureChannel.send("[captureList]"))
        captureAskedAt = Date.now();
}

const captureChannel = new Channel("/json", {
    onOpen : askCaptures,
    onMessage : (text) => {
        const parsed = parseStatusText(text);
        if (parsed.error) {
            errors.add(parsed.error);
            return;
        }
        if (!parsed.value || !Array.isArray(parsed.value.captureList))
            return; // another query's answer
        captureWanted = false;
        captureFiles = parsed.value.captureList.filter((f) => typeof f === "string");
        renderCaptures();
    },
    onState : connection.link("captures", "Capture list (/json)"),
});

setInterval(() => {
    if (captureWanted && Date.now() - captureAskedAt > CAPTURE_RETRY_MS)
        askCaptures();
}, 1000);

function replaySensors() {
    if (!doc)
        return [];
    const list = [];
    for (let n = 1; n <= countOf(doc, "SENSOR"); n++) {
        const section = sectionName("SENSOR", n);
        const s = isObject(doc[section]) ? doc[section] : {};
        if (s.IsLive === false)
            list.push({section, settings : s});
    }
    return list;
}

function tickedFiles() {
    return [...document.querySelectorAll("#capture-list input:checked") ].map((b) => b.value);
}

function renderCaptures() {
    const list = document.getElementById("capture-list");
    const ticked = new Set(tickedFiles());
    list.replaceChildren(
        ...(captureFiles || []).map((name) => {
            const box = element("input", {type : "checkbox", value : name});
            box.checked = ticked.has(name);
            return element("li", {}, element("label", {}, box, " ", name));
        }),
    );
    document.getElementById("capture-empty").hidden = Boolean(captureFiles && captureFiles.length);
    document.getElementById("capture-empty").textContent =
        captureFiles === null ? "No capture file listed yet."
                              : "No capture file (*.bin) in that folder.";
}

function renderReplaySensors() {
    const first = doc && isObject(doc.SENSOR_001) ? doc.SENSOR_001 : {};
    const folder = typeof first.CapturePath === "string" ? first.CapturePath : "";
    document.getElementById("capture-folder").textContent =
        `Capture files (*.bin) in the first sensor's CapturePath: ${
            folder || "(the service's working folder)"}`;
    const sensors = replaySensors();
    document.getElementById("replay-empty").hidden = sensors.length > 0;
    const result = document.getElementById("action-result");
    const rows = sensors.map(({section, settings}) => {
        const path = typeof settings.CapturePath === "string" ? settings.CapturePath : "";
        const file = typeof settings.CaptureFilename === "string" ? settings.CaptureFilename : "";
        const sent = sentLists.get(section);
        const playing = element(
            "td",
            {},
            element("div", {text : `${path}${file}`}),
            sent ? element(
                       "div",
                       {class : "hint", text : `In turn (sent from this page): ${sent.join(", ")}`})
                 : null,
            path !== folder
                ? element(
                      "div",
                      {class : "hint", text : "Its CapturePath differs from the listed folder."})
                : null,
        );
        const playOne = element("button", {type : "button", text : "Play ticked file"});
        playOne.addEventListener("click", () => {
            const files = tickedFiles();
            if (files.length !== 1) {
                showResult(result, "error", "Tick exactly one capture file to play it.");
                return;
            }
            const clear = replayListCommand(section, [], {restart : false});
            const set = setCommand(section, "CaptureFilename", "text", files[0], {restart : true});
            const problem = clear.error || set.error;
            if (problem) {
                showResult(result, "error", problem);
                return;
            }
            sentLists.delete(section);
            runCommands([ clear.command, set.command ], result, `${section} plays ${files[0]}.`);
        });
        const playTurn = element("button", {type : "button", text : "Play ticked in turn"});
        playTurn.addEventListener("click", () => {
            const files = tickedFiles();
            if (files.length === 0) {
                showResult(result, "error", "Tick the capture files to play in turn.");
                return;
            }
            const built = replayListCommand(section, files, {restart : true});
            if (built.error) {
                showResult(result, "error", built.error);
                return;
            }
            sentLists.set(section, files);
            runCommands([ built.command ], result,
                        `${section} plays ${files[0]} now, then ${
                            files.length > 1 ? "the others in turn"
                                             : "it again"} at each camera restart.`);
        });
        return element(
            "tr",
            {"data-section" : section},
            element("th", {scope : "row", text : section}),
            playing,
            element("td", {class : "button-cell"}, playOne, playTurn),
        );
    });
    document.querySelector("#replay-sensors tbody").replaceChildren(...rows);
}

document.querySelector("button[data-action=refresh-captures]")
    .addEventListener("click", askCaptures);

// ---- Drawing zones on the map -------------------------------------------------------------

const mapBox = document.getElementById("map-box");
const mapPicture = document.getElementById("map-picture");
const overlay = document.getElementById("map-overlay");
const mapSign = document.getElementById("map-sign");
const zoneSelect = document.getElementById("draw-zone");
const drawResult = document.getElementById("draw-result");
const pointerText = document.getElementById("pointer-position");
let drag = null;
let mapFrames = 0;

const mapPainter = new FramePainter(mapPicture, () => {
    mapFrames++;
    mapBox.dataset.frames = String(mapFrames);
    sizeOverlay();
});

const mapLink = connection.link("map", "Map stream");
const mapStream = new MjpegSource("/tof_map.mjpeg", {
    onFrame : (blob) => mapPainter.show(blob),
    onState : (state, detail) => {
        mapBox.dataset.state = state;
        mapLink(state, detail);
        let sign = "";
        if (state === "stalled")
            sign = `Stalled: ${detail}.`;
        else if (state === "retrying")
            sign = `Connection lost: ${detail}.`;
        else if ((state === "waiting" || state === "connecting") && mapFrames === 0) {
            sign = "Waiting for the first picture…";
        }
        mapSign.textContent = sign;
        mapSign.hidden = !sign;
    },
});

// The overlay matches the map picture pixel for pixel: the picture once one arrived, else the
// map size of the configuration.
function sizeOverlay() {
    const map = mapSettings(doc);
    const width = mapFrames ? mapPicture.width : map.MapWidth;
    const height = mapFrames ? mapPicture.height : map.MapHeight;
    if (width > 0 && height > 0 && (overlay.width !== width || overlay.height !== height)) {
        overlay.width = width;
        overlay.height = height;
        if (!mapFrames) {
            mapPicture.width = width;
            mapPicture.height = height;
        }
        drawOverlay();
    }
}

function drawOverlay() {
    const g = overlay.getContext("2d");
    g.clearRect(0, 0, overlay.width, overlay.height);
    const map = mapSettings(doc);
    if (doc && map.MapZoom) {
        const selected = zoneSelect.value;
        for (const z of zonesOfDocument(doc)) {
            const r = zoneRectOnMap(z, map);
            const chosen = z.section === selected;
            g.save();
            g.strokeStyle = `rgb(${z.ColorR},${z.ColorG},${z.ColorB})`;
            g.lineWidth = chosen ? 3 : 1;
            g.setLineDash(z.Enabled ? [] : [ 4, 3 ]);
            g.strokeRect(r.left + 0.5, r.top + 0.5, r.right - r.left, r.bottom - r.top);
            if (chosen) {
                g.fillStyle = "rgba(255,255,255,0.12)";
                g.fillRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
            }
            g.font = "11px sans-serif";
            g.fillStyle = g.strokeStyle;
            g.fillText(z.Zone, r.left + 3, r.top + 12);
            g.restore();
        }
    }
    if (drag && drag.b) {
        g.save();
        g.strokeStyle = "#ffd400";
        g.lineWidth = 2;
        g.setLineDash([ 6, 4 ]);
        const x = Math.min(drag.a.px, drag.b.px);
        const y = Math.min(drag.a.py, drag.b.py);
        g.strokeRect(x, y, Math.abs(drag.b.px - drag.a.px), Math.abs(drag.b.py - drag.a.py));
        g.restore();
    }
}

function pointerOnMap(event) {
    return clientToPicture(event.clientX, event.clientY, overlay.getBoundingClientRect(),
                           overlay.width, overlay.height);
}

function showPointer(position) {
    const room = mapToRoom(position.px, position.py, mapSettings(doc));
    pointerText.textContent = room ? `x ${room.x.toFixed(2)}, y ${room.y.toFixed(2)}`
                                   : "The map has no scale (MapZoom of VIEW_001 is 0).";
}

overlay.addEventListener("pointerdown", (event) => {
    if (event.button !== 0)
        return;
    if (!doc || !mapSettings(doc).MapZoom) {
        showResult(drawResult, "error", "The map has no scale yet: set MapZoom of VIEW_001 first.");
        return;
    }
    event.preventDefault();
    overlay.setPointerCapture(event.pointerId);
    drag = {a : pointerOnMap(event), b : null};
});

overlay.addEventListener("pointermove", (event) => {
    const position = pointerOnMap(event);
    showPointer(position);
    if (!drag)
        return;
    drag.b = position;
    drawOverlay();
});

overlay.addEventListener("pointerup", (event) => {
    if (!drag)
        return;
    const finished = {a : drag.a, b : pointerOnMap(event)};
    drag = null;
    drawOverlay();
    const small =
        Math.abs(finished.b.px - finished.a.px) < 2 || Math.abs(finished.b.py - finished.a.py) < 2;
    if (small)
        return; // a click, not a rectangle
    const bounds = boundsFromDrag(finished.a, finished.b, mapSettings(doc));
    if (bounds.error) {
        showResult(drawResult, "error", bounds.error);
        return;
    }
    applyDrawnZone(bounds);
});

overlay.addEventListener("pointercancel", () => {
    drag = null;
    drawOverlay();
});

async function applyDrawnZone(bounds) {
    let section = zoneSelect.value;
    const list = [];
    if (section === "new") {
        showResult(drawResult, "pending", "Adding a zone…");
        const added = await commands.send(addCommand("ZONE").command);
        if (added.kind !== "ok" && added.kind !== "other") {
            showResult(drawResult, "error", `add ZONE: ${added.text}`);
            return;
        }
        const reply = await commands.fetchDocument();
        if (!reply.doc) {
            showResult(drawResult, "error", `The new zone's number is unknown: ${reply.text}`);
            return;
        }
        section = sectionName("ZONE", countOf(reply.doc, "ZONE"));
        list.push(setCommand(section, "Enabled", "bool", true).command);
        list.push(setCommand(section, "Border", "bool", true).command);
    }
    for (const key of ["X1", "X2", "Y1", "Y2"]) {
        const built = setCommand(section, key, "float", bounds[key]);
        if (built.error) {
            showResult(drawResult, "error", built.error);
            return;
        }
        list.push(built.command);
    }
    const text = `${section}: X ${bounds.X1} to ${bounds.X2}, Y ${bounds.Y1} to ${bounds.Y2}.`;
    const ok = await runCommands(list, drawResult, text);
    if (ok) {
        zoneSelect.value = section;
        drawOverlay();
        const z = zonesOfDocument(doc).find((zone) => zone.section === section);
        if (z && z.Z1 >= z.Z2) {
            const hint = "Set its height bounds Z1 and Z2 in the table below: the zone holds " +
                         "nothing until Z1 < Z2.";
            showResult(drawResult, "ok", `${text} ${hint}`);
        }
    }
}

function renderZoneChoice() {
    const previous = zoneSelect.value;
    const options = zonesOfDocument(doc).map(
        (z) => element("option", {
            value : z.section,
            text : z.Zone === z.section ? z.section : `${z.section} “${z.Zone}”`
        }),
    );
    options.push(element("option", {value : "new", text : "New zone"}));
    zoneSelect.replaceChildren(...options);
    const values = options.map((o) => o.value);
    zoneSelect.value = values.includes(previous) ? previous : values[0];
}

zoneSelect.addEventListener("change", drawOverlay);

// ---- Start --------------------------------------------------------------------------------

function renderAll() {
    renderSections();
    renderReplayState();
    renderReplaySensors();
    renderZoneChoice();
    sizeOverlay();
    drawOverlay();
}

wireActions();
commands.start();
captureChannel.start();
mapStream.start();
