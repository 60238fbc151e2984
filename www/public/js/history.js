// History: per zone, people inside and entries/exits per minute over the last hour or day
// (charts drawn by uPlot, served from the service's own web root), and where people stood over
// the last minutes as a heatmap over the room map. Both come from one status query,
// "[history][presence:N]", asked every few seconds over HTTP.

import uPlot from "../lib/uplot/uPlot.esm.js";

import {withToken} from "./access.js";
import {durationText, heatCells, heatColour, RANGES, zoneSeries} from "./history-data.js";
import {fetchSnapshot} from "./pictures.js";
import {element, setupPage} from "./ui.js";

const POLL_MS = 3000;
const CHART_HEIGHT = 180;

const {connection} = setupPage("history");
const link = connection.link("history", "History (/json)");
const mapLink = connection.link("map", "Room map (/tof_map.jpeg)");

const rangeSelect = document.getElementById("range");
const heatSelect = document.getElementById("heat-minutes");
const chartsRoot = document.getElementById("zone-charts");
const mapPicture = document.getElementById("heat-map-picture");
const layer = document.getElementById("heat-layer");

let answer = null;               // the newest parsed answer
const panels = new Map();        // zone name -> {root, people, counts, summary}

// A chart fills the width of its zone's panel.
function chartWidth(root) { return Math.max(200, Math.floor(root.clientWidth)); }

// A chart of per-minute series over the range: never below 0 to 1 on the y axis.
function chart(root, series) {
    return new uPlot({
        width : chartWidth(root),
        height : CHART_HEIGHT,
        scales : {y : {range : (u, min, max) => [ 0, Math.max(1, max) ]}},
        axes : [ {}, {size : 40, incrs : [ 1, 2, 5, 10, 20, 50, 100 ]} ],
        series : [ {}, ...series ],
    }, [ [], [], [] ], root);
}

function peopleChart(root) {
    return chart(root, [
        {label : "mean inside", stroke : "#1f6feb", width : 2, fill : "rgba(31,111,235,0.12)"},
        {label : "peak inside", stroke : "#c62828", width : 1, paths : uPlot.paths.stepped({align : 1})},
    ]);
}

// Entries left of the minute's tick, exits right of it.
function countsChart(root) {
    const bars = (align) => uPlot.paths.bars({size : [ 0.45, 40 ], align});
    return chart(root, [
        {label : "entries", stroke : "#1a7f37", fill : "rgba(26,127,55,0.6)", paths : bars(-1)},
        {label : "exits", stroke : "#b35900", fill : "rgba(179,89,0,0.6)", paths : bars(1)},
    ]);
}

function panelFor(name) {
    let panel = panels.get(name);
    if (panel)
        return panel;
    const peopleRoot = element("div", {class : "chart chart-people"});
    const countsRoot = element("div", {class : "chart chart-counts"});
    const summary = element("p", {class : "zone-summary"});
    const root = element("article", {class : "zone-history", "data-zone" : name},
                         element("h3", {text : name}), summary,
                         element("h4", {text : "People inside"}), peopleRoot,
                         element("h4", {text : "Entries and exits"}), countsRoot);
    chartsRoot.append(root);
    panel = {
        root,
        summary,
        peopleRoot,
        countsRoot,
        people : peopleChart(peopleRoot),
        counts : countsChart(countsRoot),
    };
    // The charts' data stay reachable from the page for checks and the console.
    peopleRoot.chart = panel.people;
    countsRoot.chart = panel.counts;
    panels.set(name, panel);
    return panel;
}

function renderCharts() {
    const zones = (answer && answer.history) || [];
    document.getElementById("charts-empty").hidden = !answer || zones.length > 0;
    const minutes = RANGES[rangeSelect.value] ?? RANGES.hour;
    const names = new Set(zones.map((z) => z.name));
    for (const [name, panel] of panels) {
        if (!names.has(name)) {
            panel.people.destroy();
            panel.counts.destroy();
            panel.root.remove();
            panels.delete(name);
        }
    }
    for (const zone of zones) {
        const panel = panelFor(zone.name);
        const {series, totals} = zoneSeries(zone, Date.now(), minutes);
        panel.people.setData([ series.times, series.mean, series.peak ]);
        panel.counts.setData([ series.times, series.entries, series.exits ]);
        panel.root.dataset.entries = String(totals.entries);
        panel.root.dataset.exits = String(totals.exits);
        panel.root.dataset.peak = String(totals.peak);
        panel.summary.textContent = `${rangeSelect.selectedOptions[0].text}: ${totals.entries} ` +
                                    `entries, ${totals.exits} exits, at most ${totals.peak} inside`;
    }
}

function renderHeat() {
    const presence = answer && answer.presence;
    const note = document.getElementById("heat-note");
    const context = layer.getContext("2d");
    context.clearRect(0, 0, layer.width, layer.height);
    if (!presence || !(presence.cellSize > 0)) {
        note.textContent = "The room map has no scale (MapZoom of VIEW_001) or people detection is off.";
        return;
    }
    const cells = heatCells(presence);
    const most = presence.millis.reduce((a, b) => Math.max(a, b), 0);
    note.textContent = cells.length === 0 ? "Nobody stood in view in these minutes."
                                          : `Reddest: ${durationText(most)} of presence in one cell.`;
    for (const cell of cells) {
        context.fillStyle = heatColour(cell.share);
        context.fillRect(cell.left, cell.top, cell.width, cell.height);
    }
    layer.dataset.cells = String(cells.length);
    layer.dataset.minutes = String(presence.minutes);
}

async function refreshMap() {
    try {
        const blob = await fetchSnapshot(withToken("/tof_map.jpeg"));
        const url = URL.createObjectURL(blob);
        mapPicture.onload = () => {
            URL.revokeObjectURL(url);
            // The layer covers the picture pixel for pixel; CSS stretches both alike.
            if (layer.width !== mapPicture.naturalWidth || layer.height !== mapPicture.naturalHeight) {
                layer.width = mapPicture.naturalWidth;
                layer.height = mapPicture.naturalHeight;
                renderHeat();
            }
        };
        mapPicture.src = url;
        mapLink("live");
    } catch (e) {
        mapLink("stalled", e.message);
    }
}

async function poll() {
    try {
        const query = `[history][presence:${Number(heatSelect.value) || 15}]`;
        const response = await fetch(withToken(`/json?${query}`), {cache : "no-store"});
        if (!response.ok)
            throw new Error(`HTTP ${response.status}`);
        answer = JSON.parse(await response.text());
        link("open");
        renderCharts();
        renderHeat();
    } catch (e) {
        link("closed", e.message);
    }
}

let timer = null;
async function cycle() {
    clearTimeout(timer);
    await Promise.all([ poll(), refreshMap() ]);
    timer = setTimeout(cycle, POLL_MS);
}

rangeSelect.addEventListener("change", renderCharts);
heatSelect.addEventListener("change", cycle);
new ResizeObserver(() => {
    for (const panel of panels.values()) {
        panel.people.setSize({width : chartWidth(panel.peopleRoot), height : CHART_HEIGHT});
        panel.counts.setSize({width : chartWidth(panel.countsRoot), height : CHART_HEIGHT});
    }
}).observe(chartsRoot);
cycle();
