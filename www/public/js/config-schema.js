// Sections, keys, types and defaults of the configuration document, and the command texts that
// change it. Pure functions: no DOM, no sockets, so they run under node as well.

// Key tables in the order the service loads them; each row is [key, type, default].
// A default of null stands for "the section's own name".
export const SCHEMA = {
    CONFIG : [
        [ "Title", "text", "Quarrimond" ],
        [ "RequestPort", "int", 8888 ],
        [ "OutputTiming", "int", 30 ],
        [ "OutputFormat", "text", "JSON" ],
        [ "OutputURL", "text", "" ],
        [ "OutputScript", "text", "" ],
        [ "ViewCount", "int", 1 ],
        [ "SensorCount", "int", 1 ],
        [ "ZoneCount", "int", 1 ],
        [ "CaptureLength", "int", 0 ],
        [ "HumanDetect", "bool", true ],
        [ "PauseEmulation", "bool", false ],
        [ "WebRoot", "text", "." ],
    ],
    VIEW : [
        [ "View", "text", null ],
        [ "Map", "text", "" ],
        [ "MapShiftX", "float", 0 ],
        [ "MapShiftY", "float", 0 ],
        [ "MapShiftZ", "float", 0 ],
        [ "MapZoom", "float", 0 ],
        [ "MapWidth", "int", 320 ],
        [ "MapHeight", "int", 240 ],
        [ "ShiftX", "float", 0 ],
        [ "ShiftY", "float", 0 ],
        [ "ShiftZ", "float", 0 ],
        [ "Zoom", "float", 0 ],
        [ "Width", "int", 320 ],
        [ "Height", "int", 240 ],
        [ "Brightness", "int", 50 ],
        [ "Contrast", "int", 50 ],
        [ "ColorizeDepth", "bool", false ],
        [ "ColorizeZone", "bool", false ],
        [ "ColorizeSensor", "bool", true ],
        [ "ClipHumanView", "bool", false ],
        [ "ShowHumans", "bool", true ],
        [ "JpegQuality", "int", 60 ],
        [ "ClipZones", "bool", false ],
    ],
    SENSOR : [
        [ "Sensor", "text", null ],
        [ "CameraMode", "int", 6 ],
        [ "CameraPixel", "int", 1 ],
        [ "IrGain", "int", 8 ],
        [ "DistanceMode", "int", 1 ],
        [ "FrameRate", "int", 0 ],
        [ "LowSignalCutoff", "int", 20 ],
        [ "FarSignalCutoff", "float", 0.1 ],
        [ "EdgeSignalCutoff", "int", 0 ],
        [ "ImpulseSignalCutoff", "int", 20 ],
        [ "IpAddress", "text", "192.168.0.105" ],
        [ "IsEnabled", "bool", false ],
        [ "IsLive", "bool", true ],
        [ "CapturePath", "text", "" ],
        [ "CaptureFilename", "text", "TofCapture.bin" ],
        [ "AngleX", "float", 90 ],
        [ "AngleY", "float", 0 ],
        [ "AngleZ", "float", 0 ],
        [ "AngleD", "float", 0 ],
        [ "DetectAngle", "bool", true ],
        [ "LocationX", "float", 0 ],
        [ "LocationY", "float", 0 ],
        [ "LocationZ", "float", 0 ],
        [ "MirrorH", "bool", false ],
        [ "MirrorV", "bool", false ],
        [ "SwapAxis", "bool", false ],
        [ "IsVisible", "bool", true ],
        [ "TemporalFilter", "int", 0 ],
        [ "FpgaVer", "text", "" ],
        [ "OsVer", "text", "" ],
        [ "FirmwareVer", "text", "" ],
    ],
    ZONE : [
        [ "Zone", "text", null ],
        [ "Enabled", "bool", false ],
        [ "Border", "bool", false ],
        [ "ColorR", "int", 255 ],
        [ "ColorG", "int", 255 ],
        [ "ColorB", "int", 255 ],
        [ "X1", "float", 0 ],
        [ "X2", "float", 0 ],
        [ "Y1", "float", 0 ],
        [ "Y2", "float", 0 ],
        [ "Z1", "float", 0 ],
        [ "Z2", "float", 0 ],
        [ "LevelHigh", "int", 0 ],
        [ "LevelLow", "int", -1 ],
        [ "ShowTrigger", "bool", true ],
        [ "ShowDensity", "bool", true ],
    ],
};

// Which count key sizes each numbered kind of section.
export const COUNT_KEY = {
    VIEW : "ViewCount",
    SENSOR : "SensorCount",
    ZONE : "ZoneCount"
};

// Settings that reach the cameras only when they are opened or started; changing one without a
// camera restart leaves the running cameras as they were. (Angles and locations are also handed
// to the cameras at opening, but the service turns and places the points with the current values
// on every frame, so they need no restart.)
const RESTART_KEYS = {
    CONFIG : new Set([ "HumanDetect", "SensorCount" ]),
    SENSOR : new Set([
        "CameraMode",
        "CameraPixel",
        "IrGain",
        "DistanceMode",
        "FrameRate",
        "LowSignalCutoff",
        "FarSignalCutoff",
        "EdgeSignalCutoff",
        "ImpulseSignalCutoff",
        "IpAddress",
        "IsEnabled",
        "IsLive",
        "CapturePath",
        "CaptureFilename",
    ]),
};

// Keys the service takes once, at its start.
const START_ONLY_KEYS = new Set([ "RequestPort", "WebRoot" ]);

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;
const FLOAT32_MAX = 3.4028234663852886e38;

// The set command's fourth letter chooses how the service stores the value.
const SET_WORD = {
    int : "seti",
    float : "setf",
    bool : "setb",
    text : "sets"
};

// The del command reads the section number from the last three characters only.
const MAX_DELETABLE_NUMBER = 999;

export function sectionName(prefix, number) {
    return `${prefix}_${String(number).padStart(3, "0")}`;
}

// "ZONE_002" -> {prefix: "ZONE", number: 2}; "CONFIG" -> {prefix: "CONFIG", number: 0};
// anything else -> {prefix: null, number: 0}.
export function parseSectionName(name) {
    if (name === "CONFIG")
        return {prefix : "CONFIG", number : 0};
    const m = /^(VIEW|SENSOR|ZONE)_(\d{3,})$/.exec(name);
    if (!m)
        return {prefix : null, number : 0};
    return {prefix : m[1], number : Number(m[2])};
}

export function schemaRow(section, key) {
    const {prefix} = parseSectionName(section);
    if (!prefix)
        return null;
    return SCHEMA[prefix].find((row) => row[0] === key) || null;
}

// The type of a key: the schema's for known keys, otherwise guessed from the stored value.
export function keyType(section, key, value) {
    const row = schemaRow(section, key);
    if (row)
        return row[1];
    if (typeof value === "boolean")
        return "bool";
    if (typeof value === "number")
        return Number.isInteger(value) ? "int" : "float";
    if (typeof value === "string")
        return "text";
    return "json";
}

export function needsRestart(section, key) {
    const {prefix} = parseSectionName(section);
    const set = prefix && RESTART_KEYS[prefix];
    return Boolean(set && set.has(key));
}

export function takenAtStartOnly(section, key) {
    return section === "CONFIG" && START_ONLY_KEYS.has(key);
}

// The count of a numbered kind as the document holds it (the schema default when missing).
export function countOf(doc, prefix) {
    const key = COUNT_KEY[prefix];
    const config = doc && typeof doc.CONFIG === "object" && doc.CONFIG ? doc.CONFIG : {};
    const value = config[key];
    if (typeof value === "number" && Number.isFinite(value))
        return Math.max(0, Math.trunc(value));
    if (typeof value === "boolean")
        return value ? 1 : 0;
    return 1;
}

// A section is in use when it is CONFIG or its number lies within its kind's count.
export function sectionInUse(doc, section) {
    const {prefix, number} = parseSectionName(section);
    if (prefix === "CONFIG")
        return true;
    if (!prefix)
        return false;
    return number >= 1 && number <= countOf(doc, prefix);
}

// Section names of the document in display order: CONFIG, views, sensors, zones (by number),
// then every other member.
export function orderedSections(doc) {
    const rank = {CONFIG : 0, VIEW : 1, SENSOR : 2, ZONE : 3};
    const names = Object.keys(doc || {});
    return names.sort((a, b) => {
        const pa = parseSectionName(a);
        const pb = parseSectionName(b);
        const ra = pa.prefix ? rank[pa.prefix] : 4;
        const rb = pb.prefix ? rank[pb.prefix] : 4;
        if (ra !== rb)
            return ra - rb;
        if (ra < 4 && pa.number !== pb.number)
            return pa.number - pb.number;
        return a < b ? -1 : a > b ? 1 : 0;
    });
}

// Keys of one section in display order: the schema's order, then the others by name.
export function orderedKeys(section, members) {
    const {prefix} = parseSectionName(section);
    const known = prefix ? SCHEMA[prefix].map((row) => row[0]) : [];
    const present = Object.keys(members || {});
    const head = known.filter((k) => present.includes(k));
    const tail = present.filter((k) => !known.includes(k)).sort();
    return head.concat(tail);
}

// Characters a command cannot carry: "^" turns into a space, "]" ends the value, and line
// breaks or other control characters would end up in the configuration file.
function badCharacter(text) {
    for (const ch of text) {
        const code = ch.codePointAt(0);
        if (ch === "^" || ch === "]" || code < 0x20 || code === 0x7f)
            return ch;
    }
    return null;
}

function describe(ch) {
    if (ch === "^")
        return '"^" (it stands for a space in commands)';
    if (ch === "]")
        return '"]" (it ends a command value)';
    return "control characters";
}

// A decimal text the service's number reader takes, without exponent.
export function plainDecimal(n) {
    let text = String(n);
    if (/e/i.test(text)) {
        text = n.toFixed(20).replace(/0+$/, "").replace(/\.$/, "");
    }
    return text;
}

// Turns what a user typed into the value text of a set command, checked against the type.
// Returns {value} or {error}.
export function normaliseValue(type, input) {
    if (type === "bool") {
        if (input === true || input === "true")
            return {value : "true"};
        if (input === false || input === "false")
            return {value : "false"};
        return {error : "expected true or false"};
    }
    const text = String(input);
    if (type === "int") {
        const t = text.trim();
        if (!/^[+-]?\d+$/.test(t))
            return {error : "expected a whole number"};
        const n = Number(t);
        if (n < INT32_MIN || n > INT32_MAX)
            return {error : "number out of range"};
        return {value : String(n)};
    }
    if (type === "float") {
        const t = text.trim();
        if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t))
            return {error : "expected a number"};
        const n = Number(t);
        if (!Number.isFinite(n) || Math.abs(n) > FLOAT32_MAX)
            return {error : "number out of range"};
        return {value : plainDecimal(n)};
    }
    if (type === "text") {
        const ch = badCharacter(text);
        if (ch !== null)
            return {error : `a text cannot hold ${describe(ch)}`};
        return {value : text};
    }
    return {error : "this value cannot be edited here"};
}

function checkName(what, name) {
    if (!name || /[\s^\]]/.test(name) || badCharacter(name) !== null) {
        return `${what} "${name}" cannot be used in a command`;
    }
    return null;
}

// The set command for one key: {command} or {error}. Words are separated by real spaces, which
// the service treats like "^".
export function setCommand(section, key, type, input, {restart = false} = {}) {
    const problem = checkName("section", section) || checkName("key", key);
    if (problem)
        return {error : problem};
    if (key === "CaptureFilenameList")
        return {error : "use the replay list controls"};
    const word = SET_WORD[type];
    if (!word)
        return {error : "this value cannot be edited here"};
    const v = normaliseValue(type, input);
    if (v.error)
        return {error : v.error};
    return {command : `${word}${restart ? ":reset" : ""} ${section} ${key} ${v.value}`};
}

export function addCommand(prefix) {
    if (!(prefix in COUNT_KEY))
        return {error : `cannot add a ${prefix}`};
    return {command : `add ${prefix}`};
}

export function deleteCommand(section) {
    const {prefix, number} = parseSectionName(section);
    if (!prefix || prefix === "CONFIG")
        return {error : `${section} cannot be deleted`};
    if (number < 1 || number > MAX_DELETABLE_NUMBER) {
        return {error : `${section} cannot be deleted by command (numbers 1 to 999 only)`};
    }
    return {command : `del ${section}`};
}

// Replaces the replay list of a replay sensor with the given capture files, in order. With
// restart the cameras are reopened at once and the sensor plays the first file.
export function replayListCommand(section, files, {restart = true} = {}) {
    const {prefix} = parseSectionName(section);
    if (prefix !== "SENSOR" || section.length !== 10) {
        return {error : `${section} cannot take a replay list`};
    }
    for (const f of files) {
        if (!f || f === "X" || f.includes(",") || f.includes(" ") || badCharacter(f) !== null) {
            return {error : `capture file name "${f}" cannot be put in a replay list`};
        }
    }
    const items = [ "X", ...files ].join(",");
    return {command : `sets${restart ? ":reset" : ""} ${section} CaptureFilenameList ${items}`};
}

// Pausing goes through the PauseEmulation setting, so the service keeps processing (and
// answering status queries) over the last frames while replay stands still. Resuming also sends
// the direct "pause 0" so that replay continues even when it was paused by that command alone.
export function pauseCommands(paused) {
    if (paused)
        return [ "setb CONFIG PauseEmulation true" ];
    return [ "setb CONFIG PauseEmulation false", "pause 0" ];
}

// Shortest decimal text that reads back as the same single-precision value, as stored floats
// are single-precision values widened to double (0.10000000149011612 shows as 0.1).
export function formatFloat(value) {
    if (typeof value !== "number" || !Number.isFinite(value))
        return String(value);
    const target = Math.fround(value);
    for (let digits = 1; digits <= 9; digits++) {
        const text = Number(target.toPrecision(digits));
        if (Math.fround(text) === target)
            return plainDecimal(text);
    }
    return plainDecimal(target);
}

// Text shown in an input for a stored value of a type.
export function displayValue(type, value) {
    if (value === null || value === undefined)
        return "";
    if (type === "float" && typeof value === "number")
        return formatFloat(value);
    if (type === "int" && typeof value === "number")
        return String(Math.trunc(value));
    if (type === "json")
        return JSON.stringify(value);
    return String(value);
}

// Classifies one reply of the command socket: the configuration document, "OK", an error text,
// or something else.
export function classifyReply(text) {
    if (typeof text !== "string")
        return {kind : "other", text : String(text)};
    const trimmed = text.trim();
    if (trimmed.startsWith("{")) {
        try {
            const doc = JSON.parse(trimmed);
            if (doc && typeof doc === "object" && !Array.isArray(doc))
                return {kind : "document", doc};
        } catch (e) {
            return {kind : "error", text : `unreadable configuration document: ${e.message}`};
        }
    }
    if (trimmed === "OK")
        return {kind : "ok", text : trimmed};
    if (trimmed.startsWith("ERROR"))
        return {kind : "error", text : trimmed};
    return {kind : "other", text : trimmed};
}
