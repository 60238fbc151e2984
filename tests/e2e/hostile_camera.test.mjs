// Cameras that misbehave beside a healthy one: fake cameras on loopback that stay silent, flap,
// send garbage, announce huge messages, stall half way through a frame or flood replies nobody
// asked for. The healthy camera's pictures must keep coming, the service must keep answering,
// and its memory must stay bounded.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import net from "node:net";
import { curl, liveCamera, RawClient, Service, Sim, sleep, slow, stopAll, waitUntil } from "./support.mjs";

// The camera protocol: every message is a head of two little-endian u32 (type, payload length)
// and the payload.
const Hello = 1;
const Command = 2;
const Reply = 3;
const Frame = 4;
const CommandSize = 36;

function message(type, payload) {
    const head = Buffer.alloc(8);
    head.writeUInt32LE(type, 0);
    head.writeUInt32LE(payload.length, 4);
    return Buffer.concat([head, payload]);
}

function hello() {
    const payload = Buffer.alloc(12);
    payload.write("DWCAMERA", 0, "latin1");
    payload.writeUInt32LE(1, 8);
    return message(Hello, payload);
}

// A reply with result 0 and three empty texts.
function reply(requestId) {
    const payload = Buffer.alloc(14);
    payload.writeUInt32LE(requestId, 0);
    payload.writeInt32LE(0, 4);
    return message(Reply, payload);
}

// Calls onCommand(requestId, code) for every command a client sends.
function readCommands(socket, onCommand) {
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        while (pending.length >= 8 + CommandSize) {
            const length = pending.readUInt32LE(4);
            if (pending.length < 8 + length) return;
            if (pending.readUInt32LE(0) === Command && length === CommandSize) {
                onCommand(pending.readUInt32LE(8), pending.readUInt32LE(12));
            }
            pending = pending.subarray(8 + length);
        }
    });
}

// Every way of misbehaving, one per connection: what the fake camera does once connected.
const behaviours = {
    // Accepts and never says a word.
    silent: () => {},
    // Greets, answers, and hangs up a moment later, over and over.
    flapping: (socket) => {
        socket.write(hello());
        readCommands(socket, (id) => id !== 0 && socket.write(reply(id)));
        setTimeout(() => socket.destroy(), 300);
    },
    // Greets, then sends bytes that are no message.
    garbage: (socket) => {
        socket.write(hello());
        socket.write(Buffer.from("\xff\xff\xff\xffthis is not a camera message at all".repeat(50), "latin1"));
    },
    // Greets, then announces a frame of almost 4 GB.
    huge: (socket) => {
        socket.write(hello());
        const head = Buffer.alloc(8);
        head.writeUInt32LE(Frame, 0);
        head.writeUInt32LE(0xfffffff0, 4);
        socket.write(head);
    },
    // Greets, answers, then starts a frame and stops half way through its head.
    stall: (socket) => {
        socket.write(hello());
        readCommands(socket, (id) => id !== 0 && socket.write(reply(id)));
        const head = Buffer.alloc(8 + 20);
        head.writeUInt32LE(Frame, 0);
        head.writeUInt32LE(48 + 320 * 240 * 4, 4);
        setTimeout(() => socket.writable && socket.write(head), 200);
    },
    // Greets, answers, then floods replies with request ids nobody used: a thousand every ten
    // milliseconds (about 2 MB a second), as long as the service keeps reading.
    flood: (socket, camera) => {
        socket.write(hello());
        readCommands(socket, (id) => id !== 0 && socket.write(reply(id)));
        let id = 1000000;
        const timer = setInterval(() => {
            if (!socket.writable) {
                clearInterval(timer);
                return;
            }
            if (socket.writableLength > 1 << 20) return;
            const batch = [];
            for (let i = 0; i < 1000; ++i) batch.push(reply(id++));
            camera.sent += 1000;
            socket.write(Buffer.concat(batch));
        }, 10);
        socket.on("close", () => clearInterval(timer));
    },
};

class FakeCamera {
    static async start(kind) {
        const camera = new FakeCamera();
        camera.kind = kind;
        camera.connections = 0;
        camera.sent = 0;
        camera.sockets = new Set();
        camera.server = net.createServer((socket) => {
            camera.connections += 1;
            camera.sockets.add(socket);
            socket.on("error", () => {});
            socket.on("close", () => camera.sockets.delete(socket));
            behaviours[kind](socket, camera);
        });
        await new Promise((resolve) => camera.server.listen(0, "127.0.0.1", resolve));
        camera.port = camera.server.address().port;
        return camera;
    }

    async stop() {
        for (const socket of this.sockets) socket.destroy();
        await new Promise((resolve) => this.server.close(resolve));
    }
}

function vmRssKb(pid) {
    const match = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
    return Number(match[1]);
}

// A counter of "/metrics", summed over its labels when it has any; null when absent.
async function metric(port, name, labels = "") {
    const reply = await curl(port, "/metrics");
    if (reply.status !== 200) return null;
    const pattern = new RegExp(`^${name}${labels ? `\\{[^}]*${labels}[^}]*\\}` : ""} (\\S+)$`, "m");
    const match = reply.body.match(pattern);
    return match ? Number(match[1]) : null;
}

const cycles = (port) => metric(port, "depthwatch_main_cycles_total");
const healthyFrames = (port) => metric(port, "depthwatch_camera_frames_total", 'sensor="1"');

// Main cycles per second over a window, measured through "/metrics".
async function cycleRate(port, windowMs) {
    const first = await cycles(port);
    const start = Date.now();
    await sleep(windowMs);
    const last = await cycles(port);
    return (last - first) / ((Date.now() - start) / 1000);
}

const parts = (client) => client.text().split("--myboundary\r\n").length - 1;

// The configuration: the simulator as SENSOR_001, then one sensor per fake camera.
function configFor(simPort, fakes) {
    const config = { CONFIG: { SensorCount: 1 + fakes.length }, SENSOR_001: liveCamera(simPort) };
    fakes.forEach((fake, i) => {
        const name = `SENSOR_${String(i + 2).padStart(3, "0")}`;
        config[name] = { ...liveCamera(fake.port), Sensor: `${fake.kind}` };
    });
    return config;
}

const running = [];
after(() => stopAll(...running.reverse()));

// AddressSanitizer keeps freed memory in a quarantine of 256 MB by default, which would read as
// growth of VmRSS below: a small one lets VmRSS show what the service itself keeps.
if (process.env.ASAN_OPTIONS !== undefined) {
    process.env.ASAN_OPTIONS += ":quarantine_size_mb=4";
}

test("every kind of hostile camera beside a healthy one", async (t) => {
    const sim = await Sim.start();
    running.push(sim);
    const fakes = [];
    for (const kind of Object.keys(behaviours)) {
        const fake = await FakeCamera.start(kind);
        running.push(fake);
        fakes.push(fake);
    }
    const startedAt = Date.now();
    const service = await Service.start({ config: configFor(sim.port, fakes) });
    running.push(service);
    const stream = await RawClient.open(service.port);
    try {
        await stream.send("GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n");
        await waitUntil(() => parts(stream) >= 3, 30000, "the healthy camera's first pictures");
        const flood = fakes.find((fake) => fake.kind === "flood");
        await waitUntil(() => flood.sent > 100000, 30000, "the flood to get going");
        const rssBefore = vmRssKb(service.child.pid);
        const sentBefore = flood.sent;
        const partsBefore = parts(stream);
        const framesBefore = await healthyFrames(service.port);
        // Long enough for every fault to come round several times (a stall is noticed after
        // three seconds, the link retries once a second), a little longer in slow builds.
        const windowMs = 8000 + 4000 * (slow - 1);
        const end = Date.now() + windowMs;
        let slowestStatusMs = 0;
        while (Date.now() < end) {
            const asked = Date.now();
            const status = await curl(service.port, "/json?[zones]");
            slowestStatusMs = Math.max(slowestStatusMs, Date.now() - asked);
            assert.equal(status.status, 200);
            await sleep(250);
        }
        const rssAfter = vmRssKb(service.child.pid);
        const framesAfter = await healthyFrames(service.port);
        const floodedMb = ((flood.sent - sentBefore) * 22) / 1e6;
        t.diagnostic(`${fakes.length} hostile cameras for ${windowMs} ms: ` +
            `${parts(stream) - partsBefore} healthy pictures, ${framesAfter - framesBefore} frames, ` +
            `slowest status answer ${slowestStatusMs} ms, flood ${floodedMb.toFixed(1)} MB, ` +
            `VmRSS ${rssBefore} kB -> ${rssAfter} kB`);
        for (const fake of fakes) {
            t.diagnostic(`${fake.kind}: ${fake.connections} connections`);
        }
        // The healthy camera goes on (how fast depends on the build: a sanitizer build draws
        // less than a picture a second).
        assert.ok(framesAfter - framesBefore >= 3,
            `the healthy camera delivered ${framesAfter - framesBefore} frames`);
        assert.ok(parts(stream) >= partsBefore + 3, "the healthy pictures keep coming");
        assert.ok(!stream.ended, "the stream stays open");
        // The flood was real, and none of it stays in memory: a few megabytes of it per second
        // would have been kept before.
        assert.ok(floodedMb > 5, `the flood sent only ${floodedMb} MB`);
        assert.ok(rssAfter - rssBefore < 32 * 1024, `VmRSS grew from ${rssBefore} to ${rssAfter} kB`);
        const floodLines = (service.output.match(/sends replies to nothing it was asked/g) ?? []).length;
        assert.ok(floodLines >= 1 && floodLines <= flood.connections,
            `${floodLines} lines for ${flood.connections} flooding connections`);
        // Each camera that broke its connection was given up and tried again, on its own, about
        // once a second (the flood is read and dropped without breaking it).
        const seconds = (Date.now() - startedAt) / 1000;
        for (const fake of fakes.filter((each) => !["silent", "flood"].includes(each.kind))) {
            assert.ok(fake.connections >= 2, `${fake.kind}: ${fake.connections} connections`);
            assert.ok(fake.connections <= 2 * seconds + 5,
                `${fake.kind}: ${fake.connections} connections in ${seconds.toFixed(0)} s`);
        }
        assert.equal(await metric(service.port, "depthwatch_camera_restarts_total", 'sensor="1"'), 0);
        // A camera that never delivered is left out of the runs, but its picture is still drawn
        // for a client that asks for it (black, as it has no frame).
        const silentPicture = await curl(service.port, "/tof2_ir.jpeg");
        assert.equal(silentPicture.status, 200);
        assert.match(silentPicture.head, /image\/jpeg/i);
    } finally {
        stream.close();
    }
    await service.waitForClients(0);
});

// Main cycles and the simulator's frames read per second by a service, over a window after its
// cameras settled; the service is stopped afterwards.
async function paceOf(service) {
    await waitUntil(async () => (await healthyFrames(service.port)) > 3, 30000, "frames");
    const windowMs = 4000 + 2000 * (slow - 1);
    const framesBefore = await healthyFrames(service.port);
    const start = Date.now();
    const cyclesPerSecond = await cycleRate(service.port, windowMs);
    const frames = (await healthyFrames(service.port)) - framesBefore;
    await stopAll(service);
    return { cyclesPerSecond, frames, framesPerSecond: frames / ((Date.now() - start) / 1000) };
}

test("the main cycle with one flapping and six silent cameras", async (t) => {
    const sim = await Sim.start();
    running.push(sim);
    const fakes = [await FakeCamera.start("flapping")];
    for (let i = 0; i < 6; ++i) fakes.push(await FakeCamera.start("silent"));
    running.push(...fakes);
    // One service after the other, so that they do not share the processor.
    const aloneService = await Service.start({ config: configFor(sim.port, []) });
    running.push(aloneService);
    const alone = await paceOf(aloneService);
    const troubled = await Service.start({ config: configFor(sim.port, fakes) });
    running.push(troubled);
    const beside = await paceOf(troubled);
    t.diagnostic(`main cycles per second: ${alone.cyclesPerSecond.toFixed(1)} with the simulator ` +
        `alone, ${beside.cyclesPerSecond.toFixed(1)} beside 1 flapping + 6 silent cameras ` +
        `(ratio ${(beside.cyclesPerSecond / alone.cyclesPerSecond).toFixed(2)}); the simulator's ` +
        `frames read per second: ${alone.framesPerSecond.toFixed(1)} and ` +
        `${beside.framesPerSecond.toFixed(1)} (ratio ${(beside.framesPerSecond / alone.framesPerSecond).toFixed(2)})`);
    t.diagnostic(`flapping camera: ${fakes[0].connections} connections`);
    // The healthy camera's frames keep being read beside the troubled ones, at a pace of the
    // same order as alone (a cycle held up by opening cameras read a few in the whole window).
    assert.ok(beside.frames >= 3 && beside.framesPerSecond * 4 >= alone.framesPerSecond,
        `the simulator's frames: ${beside.framesPerSecond} a second beside them, ` +
        `${alone.framesPerSecond} alone`);
    assert.ok(fakes[0].connections >= 2, "the flapping camera is reconnected");
});
