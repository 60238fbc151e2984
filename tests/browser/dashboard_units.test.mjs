// Checks of the pages' pure modules (command texts, value formats, the picture stream reader,
// map geometry, status answers), run by node's own test runner: node --test <this file>.

import assert from "node:assert/strict";
import {test} from "node:test";

import {
    addCommand,
    classifyReply,
    countOf,
    deleteCommand,
    displayValue,
    formatFloat,
    keyType,
    needsRestart,
    normaliseValue,
    orderedKeys,
    orderedSections,
    parseSectionName,
    pauseCommands,
    replayListCommand,
    sectionInUse,
    setCommand,
} from "../../www/public/js/config-schema.js";
import {durationText, heatCells, heatColour, zoneSeries} from "../../www/public/js/history-data.js";
import {
    boundsFromDrag,
    clientToPicture,
    mapToRoom,
    zoneRectOnMap
} from "../../www/public/js/map-geometry.js";
import {boundaryOf, MultipartReader} from "../../www/public/js/multipart.js";
import {readPictureMessage, subscriptionText} from "../../www/public/js/pictures.js";
import {
    parseStatusText,
    QueryPacer,
    TriggerTracker,
    zoneOfPerson,
    zonesOfDocument
} from "../../www/public/js/status.js";

function table(rows, check) {
    for (const row of rows) {
        try {
            check(row);
        } catch (e) {
            e.message = `[${row.name}] ${e.message}`;
            throw e;
        }
    }
}

test("set commands carry the type letter, the restart flag and a checked value", () => {
    table(
        [
            {
                name : "int",
                args : [ "CONFIG", "OutputTiming", "int", "10" ],
                expected : {command : "seti CONFIG OutputTiming 10"}
            },
            {
                name : "int with sign and blanks",
                args : [ "ZONE_001", "LevelLow", "int", " -1 " ],
                expected : {command : "seti ZONE_001 LevelLow -1"}
            },
            {
                name : "float",
                args : [ "SENSOR_001", "AngleX", "float", "12.345" ],
                expected : {command : "setf SENSOR_001 AngleX 12.345"}
            },
            {
                name : "float from number",
                args : [ "ZONE_001", "X1", "float", -0.5 ],
                expected : {command : "setf ZONE_001 X1 -0.5"}
            },
            {
                name : "tiny float without exponent",
                args : [ "ZONE_001", "X1", "float", "1e-7" ],
                expected : {command : "setf ZONE_001 X1 0.0000001"}
            },
            {
                name : "bool true",
                args : [ "ZONE_001", "Enabled", "bool", true ],
                expected : {command : "setb ZONE_001 Enabled true"}
            },
            {
                name : "bool false",
                args : [ "ZONE_001", "Enabled", "bool", false ],
                expected : {command : "setb ZONE_001 Enabled false"}
            },
            {
                name : "text with spaces",
                args : [ "CONFIG", "Title", "text", "Hall B" ],
                expected : {command : "sets CONFIG Title Hall B"}
            },
            {
                name : "empty text",
                args : [ "ZONE_001", "Zone", "text", "" ],
                expected : {command : "sets ZONE_001 Zone "}
            },
            {
                name : "restart",
                args : [ "SENSOR_001", "IsEnabled", "bool", true, {restart : true} ],
                expected : {command : "setb:reset SENSOR_001 IsEnabled true"}
            },
            {
                name : "other section",
                args : [ "vemra_drill", "job", "text", "Well 7" ],
                expected : {command : "sets vemra_drill job Well 7"}
            },
            {
                name : "int rejects a fraction",
                args : [ "CONFIG", "ZoneCount", "int", "2.5" ],
                expected : {error : "expected a whole number"}
            },
            {
                name : "int rejects words",
                args : [ "CONFIG", "ZoneCount", "int", "two" ],
                expected : {error : "expected a whole number"}
            },
            {
                name : "int range",
                args : [ "CONFIG", "ZoneCount", "int", "2147483648" ],
                expected : {error : "number out of range"}
            },
            {
                name : "float rejects words",
                args : [ "ZONE_001", "X1", "float", "left" ],
                expected : {error : "expected a number"}
            },
            {
                name : "float range",
                args : [ "ZONE_001", "X1", "float", "1e39" ],
                expected : {error : "number out of range"}
            },
            {
                name : "text with caret",
                args : [ "CONFIG", "Title", "text", "a^b" ],
                expected : {error : 'a text cannot hold "^" (it stands for a space in commands)'}
            },
            {
                name : "text with bracket",
                args : [ "CONFIG", "Title", "text", "a]b" ],
                expected : {error : 'a text cannot hold "]" (it ends a command value)'}
            },
            {
                name : "text with line break",
                args : [ "CONFIG", "Title", "text", "a\nb" ],
                expected : {error : "a text cannot hold control characters"}
            },
            {
                name : "section with space",
                args : [ "MY SECTION", "k", "text", "v" ],
                expected : {error : 'section "MY SECTION" cannot be used in a command'}
            },
            {
                name : "replay list key",
                args : [ "SENSOR_001", "CaptureFilenameList", "text", "a.bin" ],
                expected : {error : "use the replay list controls"}
            },
            {
                name : "nested value",
                args : [ "X", "k", "json", "{}" ],
                expected : {error : "this value cannot be edited here"}
            },
        ],
        ({args, expected}) => assert.deepEqual(setCommand(...args), expected),
    );
});

test("add, delete, replay-list and pause commands", () => {
    table(
        [
            {name : "add zone", got : addCommand("ZONE"), expected : {command : "add ZONE"}},
            {name : "add sensor", got : addCommand("SENSOR"), expected : {command : "add SENSOR"}},
            {
                name : "add other",
                got : addCommand("CONFIG"),
                expected : {error : "cannot add a CONFIG"}
            },
            {
                name : "del zone",
                got : deleteCommand("ZONE_002"),
                expected : {command : "del ZONE_002"}
            },
            {
                name : "del view 999",
                got : deleteCommand("VIEW_999"),
                expected : {command : "del VIEW_999"}
            },
            {
                name : "del 1000 cannot be said",
                got : deleteCommand("ZONE_1000"),
                expected :
                    {error : "ZONE_1000 cannot be deleted by command (numbers 1 to 999 only)"},
            },
            {
                name : "del config",
                got : deleteCommand("CONFIG"),
                expected : {error : "CONFIG cannot be deleted"}
            },
            {
                name : "replay list",
                got : replayListCommand("SENSOR_002", [ "a.bin", "b.bin" ]),
                expected : {command : "sets:reset SENSOR_002 CaptureFilenameList X,a.bin,b.bin"},
            },
            {
                name : "clear replay list",
                got : replayListCommand("SENSOR_001", [], {restart : false}),
                expected : {command : "sets SENSOR_001 CaptureFilenameList X"},
            },
            {
                name : "file named X would empty the list",
                got : replayListCommand("SENSOR_001", [ "X" ]),
                expected : {error : 'capture file name "X" cannot be put in a replay list'},
            },
            {
                name : "comma in a name",
                got : replayListCommand("SENSOR_001", [ "a,b.bin" ]),
                expected : {error : 'capture file name "a,b.bin" cannot be put in a replay list'},
            },
            {
                name : "section of eleven characters",
                got : replayListCommand("SENSOR_1000", [ "a.bin" ]),
                expected : {error : "SENSOR_1000 cannot take a replay list"},
            },
            {
                name : "pause",
                got : pauseCommands(true),
                expected : [ "setb CONFIG PauseEmulation true" ]
            },
            {
                name : "resume",
                got : pauseCommands(false),
                expected : [ "setb CONFIG PauseEmulation false", "pause 0" ]
            },
        ],
        ({got, expected}) => assert.deepEqual(got, expected),
    );
});

test("stored floats show as the shortest text of their single-precision value", () => {
    table(
        [
            {name : "0.1 widened", value : 0.10000000149011612, expected : "0.1"},
            {name : "12.34 widened", value : 12.34000015258789, expected : "12.34"},
            {name : "-0.01 widened", value : -0.009999999776482582, expected : "-0.01"},
            {name : "whole", value : 90, expected : "90"},
            {name : "large", value : 1234567.0, expected : "1234567"},
            {name : "zero", value : 0, expected : "0"},
        ],
        ({value, expected}) => assert.equal(formatFloat(value), expected),
    );
    table(
        [
            {
                name : "int of a float stored in an int key",
                type : "int",
                value : 7.9,
                expected : "7"
            },
            {name : "null", type : "text", value : null, expected : ""},
            {name : "bool", type : "bool", value : true, expected : "true"},
            {name : "json", type : "json", value : [ 1, "a" ], expected : '[1,"a"]'},
        ],
        ({type, value, expected}) => assert.equal(displayValue(type, value), expected),
    );
});

test("key types come from the key tables, and from the value for other keys", () => {
    table(
        [
            {
                name : "float key holding a whole number",
                args : [ "VIEW_001", "MapZoom", 3 ],
                expected : "float"
            },
            {name : "int key", args : [ "CONFIG", "ZoneCount", 2 ], expected : "int"},
            {name : "bool key", args : [ "ZONE_007", "Border", true ], expected : "bool"},
            {
                name : "text key",
                args : [ "SENSOR_002", "IpAddress", "10.0.0.1" ],
                expected : "text"
            },
            {name : "null schema key", args : [ "ZONE_001", "X1", null ], expected : "float"},
            {name : "unknown int", args : [ "vemra_drill", "location", 3 ], expected : "int"},
            {name : "unknown float", args : [ "CONFIG", "Comment", 1.5 ], expected : "float"},
            {name : "unknown text", args : [ "CONFIG", "Comment", "x" ], expected : "text"},
            {name : "unknown object", args : [ "CONFIG", "Extra", {a : 1} ], expected : "json"},
        ],
        ({args, expected}) => assert.equal(keyType(...args), expected),
    );
    assert.equal(needsRestart("SENSOR_003", "IpAddress"), true);
    assert.equal(needsRestart("SENSOR_003", "AngleX"), false);
    assert.equal(needsRestart("CONFIG", "HumanDetect"), true);
    assert.equal(needsRestart("ZONE_001", "X1"), false);
    assert.equal(normaliseValue("float", "+.5").value, "0.5");
});

test("sections are ordered by kind and number, keys by the key tables", () => {
    const doc = {
        ZONE_010 : {},
        vemra_drill : {},
        ZONE_002 : {},
        CONFIG : {ZoneCount : 2},
        SENSOR_001 : {},
        VIEW_001 : {},
        Comment : "hi",
    };
    assert.deepEqual(
        orderedSections(doc),
        [ "CONFIG", "VIEW_001", "SENSOR_001", "ZONE_002", "ZONE_010", "Comment", "vemra_drill" ]);
    assert.deepEqual(
        orderedKeys("ZONE_001", {Zzz : 1, X2 : 0, Zone : "a", Enabled : true, Aaa : 2}),
        [ "Zone", "Enabled", "X2", "Aaa", "Zzz" ]);
    table(
        [
            {name : "zone in use", section : "ZONE_002", expected : true},
            {name : "zone above count", section : "ZONE_010", expected : false},
            {name : "config", section : "CONFIG", expected : true},
            {name : "sensor by default count", section : "SENSOR_001", expected : true},
            {name : "other", section : "vemra_drill", expected : false},
        ],
        ({section, expected}) => assert.equal(sectionInUse(doc, section), expected),
    );
    assert.equal(countOf({}, "VIEW"), 1);
    assert.equal(countOf({CONFIG : {ViewCount : -3}}, "VIEW"), 0);
    assert.deepEqual(parseSectionName("ZONE_1000"), {prefix : "ZONE", number : 1000});
    assert.deepEqual(parseSectionName("ZONE_01"), {prefix : null, number : 0});
});

test("command replies are told apart", () => {
    table(
        [
            {name : "ok", text : "OK", expected : "ok"},
            {name : "error", text : "ERROR: Invalid message.", expected : "error"},
            {name : "document", text : '{"CONFIG":{"ZoneCount":1}}', expected : "document"},
            {name : "broken document", text : '{"CONFIG":', expected : "error"},
            {name : "other", text : "restarting", expected : "other"},
        ],
        ({text, expected}) => assert.equal(classifyReply(text).kind, expected),
    );
    assert.deepEqual(classifyReply('{"CONFIG":{"ZoneCount":1}}').doc, {CONFIG : {ZoneCount : 1}});
});

// The stream as the service writes it: a boundary line, a part header with the length, a blank
// line, the picture bytes, and no closing boundary.
function streamOf(pictures, {boundary = "--myboundary", withLength = true} = {}) {
    const bytes = [];
    const text = (s) => bytes.push(...Buffer.from(s, "latin1"));
    pictures.forEach((p, i) => {
        text(`${boundary}\r\n`);
        text(`X-Timestamp: ${1000 + i}\r\nContent-Type: image/jpeg\r\n`);
        if (withLength)
            text(`Content-Length: ${p.length}\r\n`);
        text("\r\n");
        bytes.push(...p);
        if (!withLength)
            text("\r\n");
    });
    return Uint8Array.from(bytes);
}

function readAll(stream, chunkSizes, boundary = "--myboundary") {
    const parts = [];
    const reader = new MultipartReader(boundary, (p) => parts.push(p));
    let at = 0;
    let k = 0;
    while (at < stream.length) {
        const size = chunkSizes[k++ % chunkSizes.length];
        reader.push(stream.subarray(at, at + size));
        at += size;
    }
    return parts;
}

test("the stream reader finds every picture however the bytes arrive", () => {
    // Pictures that contain the boundary text and blank lines must not confuse the reader.
    const pictures = [
        Uint8Array.from([ 0xff, 0xd8, 1, 2, 3, 0xff, 0xd9 ]),
        Uint8Array.from([ 0xff, 0xd8, ...Buffer.from("--myboundary\r\n\r\n"), 0xff, 0xd9 ]),
        Uint8Array.from([ 0xff, 0xd8, 0xff, 0xd9 ]),
    ];
    const stream = streamOf(pictures);
    const splits = [ [ stream.length ], [ 1 ], [ 2 ], [ 3 ], [ 7 ], [ 64 ], [ 5, 1, 13 ] ];
    for (let cut = 1; cut < stream.length; cut++)
        splits.push([ cut, stream.length ]);
    table(
        splits.map((sizes) => ({name : `chunks ${sizes.join(",")}`, sizes})),
        ({sizes}) => {
            const parts = readAll(stream, sizes);
            assert.equal(parts.length, pictures.length);
            parts.forEach((p, i) => {
                assert.deepEqual([...p.body ], [...pictures[i] ]);
                assert.equal(p.headers["x-timestamp"], String(1000 + i));
            });
        },
    );
});

test("the stream reader copes with other boundary spellings and missing lengths", () => {
    const pictures = [
        Uint8Array.from([ 0xff, 0xd8, 9, 0xff, 0xd9 ]),
        Uint8Array.from([ 0xff, 0xd8, 8, 0xff, 0xd9 ])
    ];
    table(
        [
            {
                name : "dashes added",
                stream : streamOf(pictures, {boundary : "----myboundary"}),
                expected : 2
            },
            // Without a length a part ends at the next boundary, so the last one stays open.
            {name : "no length", stream : streamOf(pictures, {withLength : false}), expected : 1},
            {
                name : "garbage first",
                stream : Uint8Array.from([...Buffer.from("noise\r\n"), ...streamOf(pictures) ]),
                expected : 2
            },
        ],
        ({stream, expected}) => {
            const parts = readAll(stream, [ 3 ]);
            assert.equal(parts.length, expected);
            parts.forEach((p, i) => assert.deepEqual([...p.body ], [...pictures[i] ]));
        },
    );
    table(
        [
            {
                name : "service header",
                type : "multipart/x-mixed-replace; boundary=--myboundary",
                expected : "--myboundary"
            },
            {
                name : "quoted",
                type : 'multipart/x-mixed-replace; boundary="frame"',
                expected : "frame"
            },
            {name : "none", type : "image/jpeg", expected : null},
        ],
        ({type, expected}) => assert.equal(boundaryOf(type), expected),
    );
});

test("map pixels and room coordinates convert both ways", () => {
    const map = {MapZoom : 20, MapShiftX : 100, MapShiftY : 40, MapWidth : 320, MapHeight : 240};
    assert.deepEqual(mapToRoom(140, 80, map), {x : 2, y : 2});
    assert.equal(mapToRoom(1, 1, {...map, MapZoom : 0}), null);
    table(
        [
            {
                name : "drag down right",
                a : {px : 120, py : 60},
                b : {px : 180, py : 100},
                expected : {X1 : 1, X2 : 4, Y1 : 1, Y2 : 3}
            },
            {
                name : "drag up left",
                a : {px : 180, py : 100},
                b : {px : 120, py : 60},
                expected : {X1 : 1, X2 : 4, Y1 : 1, Y2 : 3}
            },
            {
                name : "negative side",
                a : {px : 50, py : 0},
                b : {px : 90, py : 30},
                expected : {X1 : -2.5, X2 : -0.5, Y1 : -2, Y2 : -0.5}
            },
            {
                name : "hundredths",
                a : {px : 100.4, py : 40},
                b : {px : 110, py : 50},
                expected : {X1 : 0.02, X2 : 0.5, Y1 : 0, Y2 : 0.5}
            },
            {
                name : "flat",
                a : {px : 100, py : 40},
                b : {px : 100.05, py : 50},
                expected : {error : "the rectangle is too small"}
            },
            {
                name : "no scale",
                a : {px : 0, py : 0},
                b : {px : 9, py : 9},
                map : {...map, MapZoom : 0},
                expected : {error : "the map has no scale yet: set MapZoom of VIEW_001 first"},
            },
            // A mirrored map (negative zoom) still gives lower bounds first.
            {
                name : "negative zoom",
                a : {px : 120, py : 60},
                b : {px : 180, py : 100},
                map : {...map, MapZoom : -20},
                expected : {X1 : -4, X2 : -1, Y1 : -3, Y2 : -1}
            },
        ],
        ({a, b, expected, map : m}) => assert.deepEqual(boundsFromDrag(a, b, m || map), expected),
    );
    assert.deepEqual(zoneRectOnMap({X1 : 1, X2 : 4.99, Y1 : -0.5, Y2 : 3}, map),
                     {left : 120, right : 199, top : 30, bottom : 100});
    assert.deepEqual(
        clientToPicture(60, 40, {left : 10, top : 20, width : 640, height : 480}, 320, 240),
        {px : 25, py : 10});
    assert.deepEqual(
        clientToPicture(0, 900, {left : 10, top : 20, width : 640, height : 480}, 320, 240),
        {px : 0, py : 240});
});

test("status answers parse, also with non-finite numbers", () => {
    table(
        [
            {
                name : "plain",
                text : '{"frame": "3", "zones": []}',
                expected : {frame : "3", zones : []}
            },
            {
                name : "nan",
                text : '{"zones": [{ "name": "nan zone", "sumX": nan, "minX": -inf}]}',
                expected : {zones : [ {name : "nan zone", sumX : null, minX : null} ]}
            },
        ],
        ({text, expected}) => assert.deepEqual(parseStatusText(text).value, expected),
    );
    assert.match(parseStatusText('{"name": "a"b"}').error, /^unreadable status answer/);
});

test("a status channel asks again once per processed frame", () => {
    const pacer = new QueryPacer();
    // Answers as they reach one page: its own and those to other pages' queries.
    table(
        [
            {name : "first answer", answer : {frame : "7"}, expected : true},
            {name : "another page's answer, same frame", answer : {frame : "7"}, expected : false},
            {
                name : "a third answer, same frame",
                answer : {frame : "7", zones : []},
                expected : false
            },
            {name : "next frame", answer : {frame : "8"}, expected : true},
            {name : "unreadable answer", answer : null, expected : true},
            {name : "frame 8 again", answer : {frame : "8"}, expected : false},
            {name : "the service started again", answer : {frame : "1"}, expected : true},
        ],
        ({answer, expected}) => assert.equal(pacer.shouldAsk(answer), expected),
    );
    pacer.reset();
    assert.equal(pacer.shouldAsk({frame : "1"}), true, "a new connection asks at once");
});

test("trigger changes are logged once, from zones and from the triggers section", () => {
    const tracker = new TriggerTracker();
    const zone = (name, triggered, count = 0) =>
        ({name, count, density : 0, ...(triggered ? {triggered : true} : {})});
    const steps = [
        {
            name : "first sight, off",
            answer : {frame : "1", zones : [ zone("A", false), zone("B", false) ]},
            expected : []
        },
        {
            name : "first sight, on without a switch is not a change",
            answer : {frame : "2", zones : [ zone("A", false), zone("B", false), zone("C", true) ]},
            expected : []
        },
        {
            name : "A switches on",
            answer :
                {frame : "3", zones : [ zone("A", true, 12), zone("B", false), zone("C", true) ]},
            expected : [ [ "A", true, 3, 12 ] ]
        },
        {
            name : "triggers section alone",
            answer : {
                frame : "4",
                triggers : [ {name : "B", count : 9, density : 0, high : 1, low : 1} ]
            },
            expected : [ [ "B", true, 4, 9 ] ]
        },
        {
            name : "same change again in zones",
            answer : {frame : "5", zones : [ zone("A", true), zone("B", true), zone("C", true) ]},
            expected : [],
        },
        {
            name : "A off and C off",
            answer : {
                frame : "7",
                zones : [ zone("A", false, 1), zone("B", true), zone("C", false, 0) ]
            },
            expected : [ [ "A", false, 7, 1 ], [ "C", false, 7, 0 ] ]
        },
        {
            name : "answer without zones or triggers",
            answer : {frame : "8", humans : []},
            expected : [],
        },
        {
            name : "restart",
            answer : {frame : "1", zones : [ zone("A", false) ]},
            expected : [ "restart" ]
        },
        {
            name : "after restart a switch counts",
            answer : {
                frame : "2",
                zones : [ zone("A", true, 5) ],
                triggers : [ {name : "A", count : 5, high : 1, low : 1} ]
            },
            expected : [ [ "A", true, 2, 5 ] ]
        },
    ];
    table(steps, ({answer, expected}) => {
        const got = tracker.update(answer, 1000)
                        .map((e) => (e.restart ? "restart" : [ e.zone, e.on, e.frame, e.count ]));
        assert.deepEqual(got, expected);
    });
});

test("a person stands in the highest-numbered enabled zone that holds them", () => {
    const doc = {
        CONFIG : {ZoneCount : 3},
        ZONE_001 :
            {Zone : "big", Enabled : true, X1 : 0, X2 : 10, Y1 : 0, Y2 : 10, Z1 : 0, Z2 : 300},
        ZONE_002 :
            {Zone : "small", Enabled : true, X1 : 2, X2 : 4, Y1 : 2, Y2 : 4, Z1 : 0, Z2 : 300},
        ZONE_003 :
            {Zone : "off", Enabled : false, X1 : 0, X2 : 10, Y1 : 0, Y2 : 10, Z1 : 0, Z2 : 300},
    };
    const zones = zonesOfDocument(doc);
    assert.deepEqual(
        zones.map((z) => z.Zone),
        [ "big", "small", "off" ],
    );
    table(
        [
            {name : "both", p : {x : 3, y : 3, headHeight : 170}, expected : 1},
            {name : "big only", p : {x : 8, y : 3, headHeight : 170}, expected : 0},
            {name : "upper bound excluded", p : {x : 4, y : 3, headHeight : 170}, expected : 0},
            {name : "lower bound included", p : {x : 0, y : 0, headHeight : 0}, expected : 0},
            {name : "too tall", p : {x : 3, y : 3, headHeight : 300}, expected : -1},
            {name : "outside", p : {x : -1, y : 3, headHeight : 170}, expected : -1},
        ],
        ({p, expected}) => assert.equal(zoneOfPerson(p, zones), expected),
    );
});

test("picture messages of the \"/pictures\" WebSocket are split into name and JPEG", () => {
    const message = (bytes) => new Uint8Array(bytes).buffer;
    const rows = [
        {
            name : "a picture",
            bytes :
                [ 7, ..."tof1_ir".split("").map((c) => c.charCodeAt(0)), 0xff, 0xd8, 0xff, 0xd9 ],
            expected : {name : "tof1_ir", jpeg : [ 0xff, 0xd8, 0xff, 0xd9 ]},
        },
        {
            name : "a name alone",
            bytes : [ 7, ..."tof_map".split("").map((c) => c.charCodeAt(0)) ],
            expected : {name : "tof_map", jpeg : []},
        },
        {name : "empty", bytes : [], expected : null},
        {name : "no name", bytes : [ 0, 0xff, 0xd8 ], expected : null},
        {name : "shorter than its name", bytes : [ 9, 116, 111, 102 ], expected : null},
    ];
    for (const row of rows) {
        const read = readPictureMessage(message(row.bytes));
        assert.deepEqual(read && {name : read.name, jpeg : [...read.jpeg ]}, row.expected,
                         row.name);
    }
    assert.equal(subscriptionText([ "tof_map", "tof1_ir" ]), "tof_map tof1_ir");
    assert.equal(subscriptionText([]), "");
});

test("a zone's history becomes one point per minute of the range, gaps where nothing ran", () => {
    const noon = Date.parse("2024-01-01T12:00:00Z");
    const minute = (time, values) => ({time, peopleMean : 0, peoplePeak : 0, entries : 0, exits : 0,
                                       ...values});
    const zone = {
        name : "Desk",
        minutes : [
            minute("2024-01-01T10:59:00Z", {entries : 9, peoplePeak : 5}), // before the hour
            minute("2024-01-01T11:01:00Z", {entries : 2, exits : 1, peopleMean : 0.5, peoplePeak : 1}),
            minute("2024-01-01T12:00:00Z", {entries : 1, exits : 2, peopleMean : 1.5, peoplePeak : 2}),
            {time : "not a time", entries : 100},
        ],
    };
    // Half a minute past noon: the hour is 11:01 to 12:00.
    const {series, totals} = zoneSeries(zone, noon + 30000, 60);
    assert.equal(series.times.length, 60);
    assert.equal(series.times[0], (noon - 59 * 60000) / 1000);
    assert.equal(series.times[59], noon / 1000);
    assert.deepEqual([ series.entries[0], series.exits[0], series.mean[0], series.peak[0] ],
                     [ 2, 1, 0.5, 1 ]);
    assert.deepEqual([ series.entries[59], series.exits[59], series.mean[59], series.peak[59] ],
                     [ 1, 2, 1.5, 2 ]);
    // Minutes without a run are gaps in every series.
    assert.deepEqual([ series.entries[30], series.exits[30], series.mean[30], series.peak[30] ],
                     [ null, null, null, null ]);
    assert.deepEqual(totals, {entries : 3, exits : 3, peak : 2});
    // The day reaches 10:59.
    assert.deepEqual(zoneSeries(zone, noon, 24 * 60).totals, {entries : 12, exits : 3, peak : 5});
    assert.deepEqual(zoneSeries({name : "Empty", minutes : []}, noon, 60).totals,
                     {entries : 0, exits : 0, peak : 0});
});

test("presence cells land on the room map, shares against the fullest cell", () => {
    const presence = {
        minutes : 15,
        mapZoom : 0.02,
        mapShiftX : 160,
        mapShiftY : 0,
        originX : -8000,
        originY : 0,
        cellSize : 400,
        columns : 2,
        rows : 2,
        millis : [ 0, 4000, 1000, 0 ],
    };
    assert.deepEqual(heatCells(presence), [
        {left : 8, top : 0, width : 8, height : 8, share : 1},
        {left : 0, top : 8, width : 8, height : 8, share : 0.25},
    ]);
    // A mirrored map: the same cells with their pixel edges swapped.
    const mirrored = {...presence, mapZoom : -0.02, mapShiftX : 0, mapShiftY : 16, originX : 0};
    assert.deepEqual(heatCells(mirrored).map((c) => [ c.left, c.top, c.width, c.height ]),
                     [ [ -16, 8, 8, 8 ], [ -8, 0, 8, 8 ] ]);
    assert.deepEqual(heatCells({...presence, millis : [ 0, 0, 0, 0 ]}), []);
    assert.deepEqual(heatCells({...presence, cellSize : 0}), []);
    assert.deepEqual(heatCells(undefined), []);
    // The fullest cell is the most opaque and the reddest.
    assert.equal(heatColour(1), "rgba(255, 0, 0, 0.950)");
    assert.equal(heatColour(0), "rgba(255, 220, 0, 0.250)");
    assert.equal(heatColour(7), heatColour(1));
    assert.deepEqual([ 12000, 270000, 7560000 ].map(durationText), [ "12 s", "4.5 min", "2.1 h" ]);
});
