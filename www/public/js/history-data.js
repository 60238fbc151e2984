// The history page's numbers: the "[history]" section turned into per-minute series for the
// charts, and the "[presence]" section turned into cells on the room map. No page access here:
// the node tests load this module alone.

const MINUTE_MS = 60000;

// The ranges the charts offer, in minutes.
export const RANGES = {
    hour : 60,
    day : 24 * 60,
};

// The heatmap windows the page offers, in minutes (the service keeps an hour).
export const HEAT_WINDOWS = [ 5, 15, 30, 60 ];

// Series of one zone over `minutes` minutes up to the minute of nowMs, one point per minute:
// {times (seconds since 1970, the minutes' starts), mean, peak, entries, exits}. A minute the
// service did not run in is null in every series (a gap, not a zero); totals sum the range:
// {entries, exits, peak}.
export function zoneSeries(zone, nowMs, minutes) {
    const byMinute = new Map();
    for (const m of (zone && zone.minutes) || []) {
        const ms = Date.parse(m.time);
        if (Number.isFinite(ms))
            byMinute.set(Math.floor(ms / MINUTE_MS), m);
    }
    const last = Math.floor(nowMs / MINUTE_MS);
    const series = {times : [], mean : [], peak : [], entries : [], exits : []};
    const totals = {entries : 0, exits : 0, peak : 0};
    for (let minute = last - minutes + 1; minute <= last; ++minute) {
        const m = byMinute.get(minute);
        series.times.push(minute * 60);
        series.mean.push(m ? m.peopleMean : null);
        series.peak.push(m ? m.peoplePeak : null);
        series.entries.push(m ? m.entries : null);
        series.exits.push(m ? m.exits : null);
        if (m) {
            totals.entries += m.entries;
            totals.exits += m.exits;
            totals.peak = Math.max(totals.peak, m.peoplePeak);
        }
    }
    return {series, totals};
}

// The cells of a "[presence]" section on the room map: [{left, top, width, height, share}],
// map pixels, share the cell's time against the fullest cell's (0 to 1); empty cells left out.
export function heatCells(presence) {
    if (!presence || !(presence.cellSize > 0) || !Array.isArray(presence.millis))
        return [];
    const {columns, rows, cellSize, originX, originY, mapZoom, mapShiftX, mapShiftY} = presence;
    const most = presence.millis.reduce((a, b) => Math.max(a, b), 0);
    if (most <= 0)
        return [];
    const cells = [];
    for (let row = 0; row < rows; ++row) {
        for (let column = 0; column < columns; ++column) {
            const millis = presence.millis[row * columns + column] ?? 0;
            if (millis <= 0)
                continue;
            // A negative zoom mirrors the map: the pixel edges swap.
            const a = mapZoom * (originX + column * cellSize) + mapShiftX;
            const b = mapZoom * (originX + (column + 1) * cellSize) + mapShiftX;
            const c = mapZoom * (originY + row * cellSize) + mapShiftY;
            const d = mapZoom * (originY + (row + 1) * cellSize) + mapShiftY;
            cells.push({
                left : Math.min(a, b),
                top : Math.min(c, d),
                width : Math.abs(b - a),
                height : Math.abs(d - c),
                share : millis / most,
            });
        }
    }
    return cells;
}

// The colour of a cell: transparent yellow for little time, opaque red for the most.
export function heatColour(share) {
    const s = Math.min(Math.max(share, 0), 1);
    const green = Math.round(220 * (1 - s));
    const alpha = (0.25 + 0.7 * s).toFixed(3);
    return `rgba(255, ${green}, 0, ${alpha})`;
}

// "12 s", "4.5 min", "2.1 h": the time people stood in a cell, for its tooltip and the legend.
export function durationText(millis) {
    const s = millis / 1000;
    if (s < 60)
        return `${Math.round(s)} s`;
    if (s < 3600)
        return `${(s / 60).toFixed(1)} min`;
    return `${(s / 3600).toFixed(1)} h`;
}
