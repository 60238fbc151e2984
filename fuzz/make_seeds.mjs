// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/, from the inputs that
// the unit tests use. Run it again after changing it: node fuzz/make_seeds.mjs
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const corpus = path.join(path.dirname(fileURLToPath(import.meta.url)), "corpus");

function write(target, seeds) {
    const folder = path.join(corpus, target);
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    seeds.forEach((seed, i) => {
        writeFileSync(path.join(folder, `seed_${String(i).padStart(3, "0")}`),
            typeof seed === "string" ? Buffer.from(seed, "latin1") : seed);
    });
}

// --- request heads (web/request_parser_test.cpp, web/http_server_test.cpp) -------------------
const key = "dGhlIHNhbXBsZSBub25jZQ==";
write("request", [
    "GET /json HTTP/1.1\r\n\r\n",
    "GET /json?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /jsonx HTTP/1.1\r\n\r\n",
    "GET /json/config?get HTTP/1.1\r\n\r\n",
    "GET /configuration HTTP/1.1\r\n\r\n",
    "GET /config?set^Title^x HTTP/1.1\r\n\r\n",
    "GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n",
    "GET /tof_map.mjpeg HTTP/1.0\r\n\r\n",
    "GET /shutdown/tof1_ir.mjpeg HTTP/1.0\r\n\r\n",
    "GET /shutdown/json HTTP/1.0\r\n\r\n",
    "GET /quividi.json HTTP/1.0\r\n\r\n",
    "GET /index.html HTTP/1.0\r\n\r\n",
    "GET\r\n\r\n",
    "GET .jpeg HTTP/1.0\r\n\r\n",
    "GET /public/index.html HTTP/1.0\r\n\r\n",
    "GET /public/.hidden HTTP/1.0\r\n\r\n",
    "GET /public/../x HTTP/1.0\r\n\r\n",
    "GET /public/a/./b//c HTTP/1.0\r\n\r\n",
    "GET /public/x.JPG HTTP/1.0\r\n\r\n",
    "GET /store/ HTTP/1.0\r\n\r\n",
    "GET /store/name?text HTTP/1.0\r\n\r\n",
    "GET /store/a/../b?x HTTP/1.0\r\n\r\n",
    `GET /store/${"n".repeat(195)} HTTP/1.0\r\n\r\n`,
    "GET /json HTTP/1.0\n\n",
    `GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nOrigin: http://example.com\r\nSec-WebSocket-Version: 13\r\n\r\n`,
    `GET /json HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:   ${key}  \r\n\r\n`,
    "GET /json HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:\r\n\r\n",
    `GET /public/x.html HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: ${key}\r\n\r\n`,
]);

// --- client frames (web/websocket_test.cpp, web/websocket_server_test.cpp) -------------------
function maskedFrame(firstByte, payload, maskKey = [0x37, 0xfa, 0x21, 0x3d]) {
    const body = Buffer.from(payload, "latin1");
    let header;
    if (body.length <= 125) header = Buffer.from([firstByte, 0x80 | body.length]);
    else if (body.length <= 0xffff) header = Buffer.from([firstByte, 0x80 | 126, body.length >> 8, body.length & 0xff]);
    else {
        header = Buffer.alloc(10);
        header[0] = firstByte;
        header[1] = 0x80 | 127;
        header.writeBigUInt64BE(BigInt(body.length), 2);
    }
    const masked = Buffer.from(body.map((byte, i) => byte ^ maskKey[i % 4]));
    return Buffer.concat([header, Buffer.from(maskKey), masked]);
}
const unmasked = (firstByte, payload) => Buffer.concat([Buffer.from([firstByte, payload.length]), Buffer.from(payload)]);
write("websocket", [
    // RFC 6455 section 5.7: a masked "Hello".
    Buffer.from([0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58]),
    maskedFrame(0x81, "[zones][humans]"),
    maskedFrame(0x81, ""),
    Buffer.concat([maskedFrame(0x01, "[zo"), maskedFrame(0x00, "nes"), maskedFrame(0x80, "]")]),
    Buffer.concat([maskedFrame(0x01, "a"), maskedFrame(0x89, "ping"), maskedFrame(0x80, "b")]),
    Buffer.concat([maskedFrame(0x02, "bin"), maskedFrame(0x81, "text")]),
    Buffer.concat([maskedFrame(0x81, "one"), maskedFrame(0x81, "two")]),
    maskedFrame(0x88, "\x03\xe8bye"),
    maskedFrame(0x89, "p".repeat(126)),
    maskedFrame(0x81, "x".repeat(300)),
    maskedFrame(0x80, "continuation alone"),
    Buffer.concat([maskedFrame(0x01, "a"), maskedFrame(0x81, "b")]),
    unmasked(0x81, "not masked"),
    maskedFrame(0x8a, "pong"),
    maskedFrame(0x83, "reserved kind"),
    Buffer.from([0x81, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4]),
]);

// --- live updates (config/live_update_test.cpp) -----------------------------------------------
write("live_update", [
    "seti^CONFIG^OutputTiming^10",
    "seti^CONFIG^RequestPort^9000\nsetf^CONFIG^RequestPort^80.5\nsetb^CONFIG^RequestPort^t",
    "setf^SENSOR_001^AngleX^12.345\nsetf^SENSOR_001^AngleX^-0.001",
    "setb^ZONE_001^Enabled^yes\nsetb^ZONE_001^Enabled^t",
    "sets^CONFIG^Title^Hall^B",
    "sets^vemra_drill^job^Well^7",
    "setf:reset^SENSOR_001^AngleZ^5",
    "add^ZONE\nadd^VIEW\nadd^SENSOR",
    "add^ZONE\nadd^ZONE\ndel^ZONE_002\ndel^ZONE_004",
    "del^SENSOR_009",
    "sets^SENSOR_001^CaptureFilenameList^a.bin,b.bin\nsets^SENSOR_001^CaptureFilenameList^X,c.bin",
    "sets^SENSOR_009^CaptureFilenameList^a.bin",
    "setx:reset^a^b^c",
    "seti^CONFIG^SensorCount^3",
    "sets^CONFIG^RequestPort^abc",
    "setb^CONFIG^HumanDetect^false",
    "seti^CONFIG^ZoneCount^-4",
    "setf^ZONE_001^X1^3.4e38",
    "sets^ZONE_001^Zone^bad\xff\xfe]",
    "hello",
    "set",
]);

// --- commands (services/commands_test.cpp) ----------------------------------------------------
write("commands", [
    "", "get", "getall", "^get", "reset", "^reset", "^^reset",
    "seti^CONFIG^OutputTiming^10\nget",
    "setb:reset^SENSOR_001^IsEnabled^true\nreset\npause^1\npause^0",
    "seti:reset^CONFIG^SensorCount^3",
    "add^SENSOR\nadd^ZONE\ndel^ZONE_001\ndel^SENSOR_001",
    "del^ZONEX_001",
    "sets^ZONE_001^Zone^Front^door",
    "system dir", "system^dir", "pause^ 3", "pause^", "pause^-1", "pause^12x",
    "pause^99999999999999999999", "pause",
    "detect_angles 0", "detect_angles^0", "detect_angles 1", "detect_angles 9",
    "setb^SENSOR_001^IsLive^true\ndetect_angles 0",
    "sets^SENSOR_001^CaptureFilenameList^replay_b.bin,replay_a.bin\nsetb:reset^SENSOR_001^IsEnabled^true",
    "hello",
]);

// --- status queries (services/status_query_test.cpp) ------------------------------------------
write("status_query", [
    "[zones]", "all[zones]", "[zones]all", "[humans][humans][zones]", "[zones][humans]",
    "all[zones][triggers][humans]", "[triggers]", "[captureList]", "[captureList][humans]",
    "[drill]", "[resetHumanCount][humans]", "x[resetHumanCount]y", "[config]", "[configure]",
    "[zones][config^seti^CONFIG^OutputTiming^10]",
    "[zones][config^seti^CONFIG^OutputTiming^10][config^seti^CONFIG^OutputTiming^11]",
    "[zones][config^seti^CONFIG^OutputTiming^10",
    "[zones][config^setb^ZONE_001^Enabled^false]",
    "[zones][config^detect_angles 0]",
    "[zones][config^sets^ZONE_001^Zone^a\"b]",
    "[unknown]", "[Zones]",
]);

// --- configuration files (config/config_test.cpp, demo/config.json) ---------------------------
write("config_load", [
    "{}",
    '{"CONFIG":{"RequestPort":null}}',
    '{"CONFIG":{"RequestPort":7.9}}',
    '{"CONFIG":{"RequestPort":-7.9}}',
    '{"CONFIG":{"RequestPort":true}}',
    '{"SENSOR_001":{"AngleX":3}}',
    '{"CONFIG":{"RequestPort":1}} trailing',
    '{"CONFIG":{"ViewCount":2},"VIEW_001":{"Zoom":2.5}}',
    '{"SENSOR_001":{"TemporalFilter":5000}}',
    '{"CONFIG":{"ZoneCount":3,"SensorCount":2}}',
    '{"CONFIG":{"ViewCount":0,"SensorCount":-2,"ZoneCount":0}}',
    '{"CONFIG":5}',
    '{"VIEW_001":"x"}',
    '{"CONFIG":{"Title":5}}',
    '{"CONFIG":{"RequestPort":4294967296}}',
    '{"SENSOR_001":{"AngleX":1e300}}',
    '{"SENSOR_001":{"AngleX":0.1,"FarSignalCutoff":0.10000000149011612},"ZONE_001":{"X1":-0.001}}',
    '{"ZONE_001":{"Zone":"caf\u00e9 \\u00e9 \\ud83d\\ude00","Enabled":true},"Extra":{"Comment":[1,2]}}',
    '[]',
]);

// --- capture files (sensors/capture_file_test.cpp): a header, then frame records -----------
function captureFile(width, height, frames) {
    const header = Buffer.alloc(32);
    header.write("DWTOFCAP", 0, "latin1");
    header.writeUInt32LE(1, 8);
    header.writeUInt32LE(32, 12);
    header.writeUInt32LE(width, 16);
    header.writeUInt32LE(height, 20);
    header.writeUInt32LE(48, 24);
    const parts = [header];
    frames.forEach((frame, k) => {
        const fixed = Buffer.alloc(48);
        fixed.writeUInt32LE(frame.number ?? k + 1, 0);
        fixed.writeUInt32LE(frame.width ?? width, 4);
        fixed.writeUInt32LE(frame.height ?? height, 8);
        fixed.writeUInt32LE(frame.people ?? 0, 12);
        fixed.writeBigUInt64LE(BigInt(frame.time ?? k * 33333), 16);
        [2024, 1, 1, 1, 12, 0, k].forEach((value, i) => fixed.writeUInt16LE(value, 24 + 2 * i));
        fixed.writeFloatLE(500, 40);
        fixed.writeFloatLE(1800, 44);
        const samples = Buffer.alloc(width * height * 4);
        for (let i = 0; i < width * height * 2; i++) samples.writeUInt16LE((1000 + 37 * i + k) & 0xffff, 2 * i);
        const people = Buffer.alloc(28 * (frame.people ?? 0));
        for (let p = 0; p < (frame.people ?? 0); p++) {
            people.writeInt32LE(p + 1, 28 * p);
            people.writeFloatLE(100 * p, 28 * p + 4);
            people.writeFloatLE(2000, 28 * p + 8);
        }
        parts.push(fixed, samples, people);
    });
    return Buffer.concat(parts);
}
const threeFrames = captureFile(4, 3, [{}, { people: 2 }, { people: 1 }]);
write("capture_file", [
    captureFile(4, 3, [{}]),
    threeFrames,
    threeFrames.subarray(0, threeFrames.length - 5),
    captureFile(2, 2, [{ time: 0 }, { time: 0 }, { time: 0 }]),
    captureFile(2, 2, [{ time: 1000 }, { time: 500 }, { time: 2000 }]),
    captureFile(2, 2, [{ time: 0 }, { time: 2n ** 62n }]),
    captureFile(1, 1, [{ people: 64 }]),
    captureFile(3, 2, [{}, { width: 2 }]),
    captureFile(3, 2, [{}, { people: 65 }]),
    captureFile(640, 1, [{}]),
]);

// --- audience records (services/audience_client_test.cpp) -------------------------------------
function audienceRecord({ version = 2, type = 0x41, length = 73, ending = 10, gender = 1,
    bracket = 3, age = 35 } = {}) {
    const header = Buffer.from([0xfe, 0xca, version, type, 0, 0, length & 0xff, length >> 8]);
    const payload = Buffer.alloc(73);
    payload.writeUInt16LE(ending, 32);
    payload[34] = gender;
    payload[35] = bracket;
    payload[36] = age;
    return Buffer.concat([header, payload]);
}
write("audience", [
    audienceRecord(),
    audienceRecord({ ending: 300 }),
    Buffer.concat([audienceRecord({ version: 3 }), audienceRecord({ gender: 2, age: 50 })]),
    Buffer.concat([audienceRecord({ type: 0x42 }), audienceRecord()]),
    Buffer.concat([audienceRecord({ length: 72 }), audienceRecord()]),
    Buffer.concat([Buffer.from([1, 2, 0xfe, 3, 0xca]), audienceRecord({ ending: 299 })]),
    Buffer.concat([audienceRecord({ ending: 500, gender: 1 }), audienceRecord({ ending: 400, gender: 2 })]),
    audienceRecord().subarray(0, 40),
    Buffer.alloc(0),
]);
