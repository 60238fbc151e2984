// Zones and people: the enabled zones with their counts and trigger states, a log of trigger
// changes, and the people the cameras follow, refreshed with every answer of the service.

import {CommandChannel, StatusChannel} from "./channels.js";
import {clockText, TriggerTracker, zoneOfPerson, zonesOfDocument} from "./status.js";
import {element, scheduler, setupPage} from "./ui.js";

const LOG_LIMIT = 500;

const {connection, errors} = setupPage("zones");

const tracker = new TriggerTracker();
let zones = null; // zones section of the newest answer that had one
let humans = null;
let frame = null;
let timestamp = null;
let doc = null;
const levels = new Map();     // zone name -> {high, low}, from the extended answers
const lastChange = new Map(); // zone name -> log entry
const answerTimes = [];

function number(v) { return typeof v === "number" && Number.isFinite(v) ? v : null; }

function cellText(v) { return v === null || v === undefined ? "–" : String(v); }

function rememberLevels(z) {
    if (!("maxX" in z))
        return; // not an extended answer: keep what is known
    levels.set(z.name, {
        high : number(z.levelHigh) ?? 0,
        low : number(z.LevelLow) ?? -1,
    });
}

// Entries or exits since start: the first of the zone's four counts ("enter", "exit"), present
// when the service detects people.
export function countText(counts) {
    return Array.isArray(counts) && counts.length > 0 ? cellText(number(counts[0])) : "–";
}

function renderZones() {
    const body = document.querySelector("#zones tbody");
    const list = zones || [];
    document.getElementById("zones-empty").hidden = zones === null || list.length > 0;
    const rows = list.map((z) => {
        const lv = levels.get(z.name);
        const change = lastChange.get(z.name);
        const triggered = z.triggered === true;
        return element(
            "tr",
            {"data-zone" : z.name, "data-triggered" : triggered ? "true" : "false"},
            element("th", {scope : "row", class : "name", text : z.name}),
            element("td", {class : "num count", text : cellText(number(z.count))}),
            element("td", {class : "num density", text : cellText(number(z.density))}),
            element(
                "td",
                {class : "triggered"},
                element("span", {
                    class : triggered ? "flag on" : "flag off",
                    text : triggered ? "triggered" : "no"
                }),
                ),
            element("td", {
                class : "num people",
                text : "humanCount" in z ? cellText(number(z.humanCount)) : "–",
            }),
            element("td", {class : "num entries", text : countText(z.enter)}),
            element("td", {class : "num exits", text : countText(z.exit)}),
            element("td", {class : "levels", text : lv ? `${lv.high} / ${lv.low}` : "–"}),
            element("td", {
                class : "changed",
                text : change ? `${clockText(change.time)} (frame ${change.frame ?? "?"})` : "–",
            }),
        );
    });
    body.replaceChildren(...rows);
}

function renderPeople() {
    const body = document.querySelector("#people tbody");
    const list = humans || [];
    document.getElementById("people-empty").hidden = list.length > 0;
    const configured = doc ? zonesOfDocument(doc) : null;
    const rows = list.map((p) => {
        const x = number(p.x);
        const y = number(p.y);
        const head = number(p.headHeight);
        let zoneName = "–";
        if (configured && x !== null && y !== null && head !== null) {
            const m = zoneOfPerson({x, y, headHeight : head}, configured);
            zoneName = m >= 0 ? configured[m].Zone : "none";
        }
        return element(
            "tr",
            {"data-person" : String(p.id)},
            element("th", {scope : "row", class : "num id", text : cellText(p.id)}),
            element("td", {class : "num x", text : cellText(x)}),
            element("td", {class : "num y", text : cellText(y)}),
            element("td", {class : "num direction", text : cellText(number(p.direction))}),
            element("td", {class : "num speed", text : cellText(number(p.speed))}),
            element("td", {class : "num head", text : cellText(head)}),
            element("td", {class : "num hand", text : cellText(number(p.handHeight))}),
            element("td", {class : "zone", text : zoneName}),
        );
    });
    body.replaceChildren(...rows);
}

function renderHead() {
    document.getElementById("frame").textContent = cellText(frame);
    document.getElementById("camera-time").textContent = cellText(timestamp);
    const now = Date.now();
    while (answerTimes.length && now - answerTimes[0] > 2000)
        answerTimes.shift();
    document.getElementById("answer-rate").textContent = `${(answerTimes.length / 2).toFixed(1)}/s`;
    const detectOff = doc && doc.CONFIG && doc.CONFIG.HumanDetect === false;
    document.getElementById("detect-note").hidden = !detectOff;
}

const render = scheduler(() => {
    renderHead();
    renderZones();
    renderPeople();
});

function addLogEntries(entries) {
    if (entries.length === 0)
        return;
    const body = document.querySelector("#trigger-log tbody");
    for (const e of entries) {
        let row;
        if (e.restart) {
            lastChange.clear();
            row = element(
                "tr",
                {class : "restart"},
                element("td", {text : clockText(e.time)}),
                element("td", {class : "num", text : cellText(e.frame)}),
                element(
                    "td",
                    {colspan : 3, text : "The service started again: trigger states begin anew."}),
            );
        } else {
            lastChange.set(e.zone, e);
            row = element(
                "tr",
                {"data-zone" : e.zone, "data-on" : e.on ? "true" : "false"},
                element("td", {class : "time", text : clockText(e.time)}),
                element("td", {class : "num frame", text : cellText(e.frame)}),
                element("td", {class : "zone", text : e.zone}),
                element(
                    "td",
                    {class : "change"},
                    element("span", {
                        class : e.on ? "flag on" : "flag off",
                        text : e.on ? "triggered" : "released"
                    }),
                    ),
                element("td", {class : "num count", text : cellText(number(e.count))}),
            );
        }
        body.prepend(row);
    }
    while (body.children.length > LOG_LIMIT)
        body.lastChild.remove();
    document.getElementById("log-empty").hidden = body.children.length > 0;
}

document.querySelector("button[data-action=clear-log]").addEventListener("click", () => {
    document.querySelector("#trigger-log tbody").replaceChildren();
    document.getElementById("log-empty").hidden = false;
});

const status = new StatusChannel("all[zones][humans][triggers]", {
    onAnswer : (answer) => {
        answerTimes.push(Date.now());
        if (answer.frame !== undefined)
            frame = answer.frame;
        if (answer.timestamp !== undefined)
            timestamp = answer.timestamp;
        addLogEntries(tracker.update(answer, Date.now()));
        if (Array.isArray(answer.zones)) {
            zones = answer.zones.filter((z) => z && typeof z.name === "string");
            zones.forEach(rememberLevels);
        }
        if (Array.isArray(answer.humans))
            humans = answer.humans.filter((p) => p && typeof p === "object");
        render();
    },
    onError : (message) => errors.add(message),
    onState : connection.link("status", "Status (/json)"),
});

const commands = new CommandChannel({
    onDocument : (d) => {
        doc = d;
        render();
    },
    onError : (message, command) => errors.add(message, command),
    onState : connection.link("commands", "Configuration (/config)"),
});

setInterval(render, 1000); // keeps the answer rate current when answers stop
status.start();
commands.start();
