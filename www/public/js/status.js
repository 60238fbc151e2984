// Reading the service's status answers: a tolerant parser for the hand-built JSON text, the
// trigger change log, and the zone a person stands in. Pure functions, no DOM.

// Replaces bare nan / inf number tokens (which a C++ stream may print for a float) by null,
// leaving the insides of strings alone.
function neutraliseNonFinite(text) {
    let out = "";
    let inString = false;
    for (let i = 0; i < text.length; i++) {
        const ch = text[i];
        if (inString) {
            out += ch;
            if (ch === "\\") {
                out += text[i + 1] ?? "";
                i++;
            } else if (ch === '"') {
                inString = false;
            }
            continue;
        }
        if (ch === '"') {
            inString = true;
            out += ch;
            continue;
        }
        const m = /^-?(nan|inf(inity)?)(\([^)]*\))?/i.exec(text.slice(i, i + 16));
        if (m && !/[A-Za-z0-9_]/.test(text[i - 1] ?? "")) {
            out += "null";
            i += m[0].length - 1;
            continue;
        }
        out += ch;
    }
    return out;
}

// Parses one status answer. Returns {value} or {error}.
export function parseStatusText(text) {
    try {
        return {value : JSON.parse(text)};
    } catch (first) {
        try {
            return {value : JSON.parse(neutraliseNonFinite(text))};
        } catch {
            return {error : `unreadable status answer (${first.message})`};
        }
    }
}

// Follows the trigger state of the zones across answers and reports every change once. Answers
// are sampled (a client gets the answer of the cycle after it asked), so changes are found both
// from the "triggers" section of the cycle itself and by comparing each zone's "triggered" flag
// with the previous answer.
export class TriggerTracker {
    constructor() {
        this.state = new Map(); // zone name -> last known trigger state (bool)
        this.lastFrame = null;
    }

    // Takes one parsed answer and the local time in ms; returns the new log entries, oldest
    // first: {time, frame, zone, on, count, density} or {time, frame, restart: true}.
    update(answer, time) {
        const entries = [];
        const frame = Number(answer && answer.frame);
        if (Number.isFinite(frame)) {
            if (this.lastFrame !== null && frame < this.lastFrame) {
                // The frame counter went back: the service started again with fresh zones.
                this.state.clear();
                entries.push({time, frame, restart : true});
            }
            this.lastFrame = frame;
        }
        const zones = Array.isArray(answer && answer.zones) ? answer.zones : null;
        const triggers = Array.isArray(answer && answer.triggers) ? answer.triggers : [];
        const switched = new Map();
        for (const t of triggers) {
            if (t && typeof t.name === "string")
                switched.set(t.name, t);
        }
        const record = (name, on, source) => {
            const prev = this.state.get(name);
            this.state.set(name, on);
            if (prev === on)
                return;
            if (prev === undefined && !switched.has(name))
                return; // first sight, no change seen
            entries.push({
                time,
                frame : Number.isFinite(frame) ? frame : null,
                zone : name,
                on,
                count : Number(source.count),
                density : Number(source.density),
            });
        };
        if (zones) {
            const seen = new Set();
            for (const z of zones) {
                if (!z || typeof z.name !== "string")
                    continue;
                seen.add(z.name);
                const t = switched.get(z.name);
                record(z.name, t ? Number(t.high) === 1 : z.triggered === true, z);
            }
            // Zones missing from a zones section are disabled now; forget them.
            for (const name of [...this.state.keys()]) {
                if (!seen.has(name))
                    this.state.delete(name);
            }
        } else {
            for (const [name, t] of switched)
                record(name, Number(t.high) === 1, t);
        }
        return entries;
    }
}

// Decides when a status channel sends its query again. Every client on "/json" receives every
// answer, also those to other pages' queries; a page that asked again after each answer would
// multiply the queries of all pages from one frame to the next. Asking once per processed frame
// keeps one query per page in each cycle, and the page still sees every frame.
export class QueryPacer {
    constructor() { this.frame = undefined; }

    // Takes one parsed answer (null when it could not be read); true when the query should be
    // sent again.
    shouldAsk(answer) {
        const frame = answer && typeof answer === "object" ? answer.frame : undefined;
        if (frame === undefined)
            return true;
        if (frame === this.frame)
            return false;
        this.frame = frame;
        return true;
    }

    // After a new connection the frame numbers may start again.
    reset() { this.frame = undefined; }
}

// Index into the zone names of the zone a person stands in, as the service decides it: the
// highest-numbered enabled zone whose box holds (x, y, headHeight); -1 for none. zones is a list
// of {Enabled, X1, X2, Y1, Y2, Z1, Z2}.
export function zoneOfPerson(person, zones) {
    let found = -1;
    zones.forEach((z, m) => {
        if (!z || z.Enabled !== true)
            return;
        const {x, y, headHeight : h} = person;
        if (z.X1 <= x && x < z.X2 && z.Y1 <= y && y < z.Y2 && z.Z1 <= h && h < z.Z2)
            found = m;
    });
    return found;
}

// The zone sections of a configuration document that are in use, in order, with the schema
// defaults for missing bounds.
export function zonesOfDocument(doc) {
    const config = (doc && doc.CONFIG) || {};
    const count = Number.isFinite(config.ZoneCount) ? Math.max(0, Math.trunc(config.ZoneCount)) : 1;
    const zones = [];
    for (let n = 1; n <= count; n++) {
        const name = `ZONE_${String(n).padStart(3, "0")}`;
        const z = (doc && doc[name]) || {};
        const num = (k, d) => (typeof z[k] === "number" ? z[k] : d);
        zones.push({
            section : name,
            Zone : typeof z.Zone === "string" ? z.Zone : name,
            Enabled : z.Enabled === true,
            Border : z.Border === true,
            ColorR : num("ColorR", 255),
            ColorG : num("ColorG", 255),
            ColorB : num("ColorB", 255),
            X1 : num("X1", 0),
            X2 : num("X2", 0),
            Y1 : num("Y1", 0),
            Y2 : num("Y2", 0),
            Z1 : num("Z1", 0),
            Z2 : num("Z2", 0),
        });
    }
    return zones;
}

// Formats a local time in ms as HH:MM:SS.mmm.
export function clockText(ms) {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${
        String(
            d.getMilliseconds(),
            )
            .padStart(3, "0")}`;
}
