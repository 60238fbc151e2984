// Picture streams and files against the running service with the camera simulator: ffmpeg
// reading MJPEG, clients that vanish in the middle of a stream or a file, and a reader that
// stalls while others go on.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { curl, liveCamera, RawClient, run, Service, Sim, sleep, slow, start, stopAll, waitUntil }
    from "./support.mjs";

const BigFileBytes = 24 * 1024 * 1024;
// A stream client that takes nothing for this long is dropped.
const StallTimeoutMs = 10000;

let sim;
let service;

before(async () => {
    sim = await Sim.start();
    // High quality makes large pictures, so that a reader that stops fills its buffers soon.
    // The projections' scale and offsets put the room inside the x, y and z pictures (with the
    // default scale of 0 every point lands on one corner pixel).
    service = await Service.start({ config: { SENSOR_001: liveCamera(sim.port),
        VIEW_001: { JpegQuality: 95, Zoom: 0.03, ShiftX: 160, ShiftY: 0, ShiftZ: 120 } },
    bigFileBytes: BigFileBytes });
});

after(() => stopAll(service, sim));

// ffmpeg reads count pictures of a stream and writes them as raw RGB: their size and bytes.
async function readWithFfmpeg(target, count) {
    const result = await run("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "info",
        "-f", "mpjpeg", "-i", `http://127.0.0.1:${service.port}${target}`,
        "-frames:v", String(count), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    { binary: true, timeoutMs: 60000 });
    const size = result.stderr.match(/Video: mjpeg[^\n]*?, (\d+)x(\d+)/);
    return { ...result, width: Number(size?.[1]), height: Number(size?.[2]) };
}

// Pixels of a raw RGB picture that are not (nearly) black.
function litPixels(rgb) {
    let lit = 0;
    for (let i = 0; i + 2 < rgb.length; i += 3) {
        if (Math.max(rgb[i], rgb[i + 1], rgb[i + 2]) > 16) lit++;
    }
    return lit;
}

test("ffmpeg reads the MJPEG streams", async (t) => {
    const rows = [
        { target: "/tof1_ir.mjpeg", width: 320, height: 240 },
        { target: "/tof1_z.mjpeg", width: 320, height: 240 },
        { target: "/tof_map.mjpeg", width: 320, height: 240 },
    ];
    for (const row of rows) {
        const frames = 15;
        const result = await readWithFfmpeg(row.target, frames);
        assert.equal(result.code, 0, `${row.target}: ${result.stderr.slice(-2000)}`);
        assert.equal(result.width, row.width, row.target);
        assert.equal(result.height, row.height, row.target);
        assert.equal(result.stdout.length, frames * row.width * row.height * 3, row.target);
        // The room is in the picture, and the camera's noise and walkers change it.
        const frameBytes = row.width * row.height * 3;
        const first = result.stdout.subarray(0, frameBytes);
        const last = result.stdout.subarray((frames - 1) * frameBytes);
        assert.ok(litPixels(first) > row.width * row.height / 20, `${row.target}: the room is drawn`);
        assert.ok(!first.equals(last), `${row.target}: pictures change`);
        t.diagnostic(`${row.target}: ${frames} pictures of ${row.width} x ${row.height} decoded`);
    }
    await service.waitForClients(0);
});

test("clients vanishing in the middle of a stream", async (t) => {
    let vanished = 0;
    for (let i = 0; i < 40; i++) {
        const client = await RawClient.open(service.port);
        await client.send(`GET /tof1_${i % 2 ? "ir" : "x"}.mjpeg HTTP/1.0\r\n\r\n`);
        // Leave after the head, inside a part's header, or inside its picture.
        await client.receivedAtLeast([200, 300, 5000, 20000][i % 4], 20000);
        if (i % 2 === 0) client.reset();
        else client.close();
        vanished++;
    }
    // ffmpeg killed while it decodes.
    for (let i = 0; i < 5; i++) {
        const ffmpeg = start("ffmpeg", ["-nostdin", "-loglevel", "quiet", "-f", "mpjpeg", "-i",
            `http://127.0.0.1:${service.port}/tof1_ir.mjpeg`, "-f", "null", "-"]);
        const exited = new Promise((resolve) => ffmpeg.once("exit", (code, signal) => resolve(signal)));
        await sleep((500 + 400 * i) * slow);
        ffmpeg.kill("SIGKILL");
        assert.equal(await exited, "SIGKILL", "ffmpeg was still reading when it was killed");
        vanished++;
    }
    assert.ok(service.running);
    await service.waitForClients(0);
    // The streams still work for the next client.
    const result = await readWithFfmpeg("/tof1_ir.mjpeg", 3);
    assert.equal(result.code, 0, result.stderr.slice(-2000));
    t.diagnostic(`${vanished} stream clients vanished, table empty afterwards`);
});

test("clients vanishing in the middle of a file", async (t) => {
    const expected = createHash("sha256")
        .update(readFileSync(path.join(service.folder, "www/public/big.bin"))).digest("hex");
    let vanished = 0;
    for (let i = 0; i < 30; i++) {
        const client = await RawClient.open(service.port);
        await client.send("GET /public/big.bin HTTP/1.0\r\n\r\n");
        await client.receivedAtLeast([100, 70000, 1000000][i % 3], 20000);
        if (i % 2 === 0) client.reset();
        else client.close();
        vanished++;
    }
    // A client that stops reading a file is dropped too, and the whole file still comes whole.
    const stalled = await RawClient.open(service.port);
    await stalled.send("GET /public/big.bin HTTP/1.0\r\n\r\n");
    stalled.socket.pause();
    const whole = await run("curl", ["-s", "-S", "-m", String(60 * slow),
        `http://127.0.0.1:${service.port}/public/big.bin`], { binary: true });
    assert.equal(whole.code, 0, whole.stderr);
    assert.equal(createHash("sha256").update(whole.stdout).digest("hex"), expected);
    stalled.reset();
    vanished++;
    assert.ok(service.running);
    await service.waitForClients(0, 30000);
    t.diagnostic(`${vanished} file clients vanished, a whole ${BigFileBytes}-byte file still served`);
});

test("a stalled stream reader is dropped while others go on", async (t) => {
    const stalled = await RawClient.open(service.port);
    await stalled.send("GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n");
    await stalled.receivedAtLeast(1000, 20000);
    stalled.socket.pause(); // takes nothing more: the kernel's buffers fill, then the server's
    const start = Date.now();
    // Another client on the same stream keeps receiving pictures meanwhile.
    const other = await readWithFfmpeg("/tof1_ir.mjpeg", 60);
    assert.equal(other.code, 0, other.stderr.slice(-2000));
    await waitUntil(() => service.output.includes("dropped: it stopped reading"),
        120000, "the stalled reader to be dropped", 200);
    const waited = Date.now() - start;
    assert.ok(waited >= StallTimeoutMs - 1000, `dropped after ${waited} ms`);
    stalled.socket.resume();
    await stalled.closed(30000);
    await service.waitForClients(0);
    t.diagnostic(`stalled reader dropped after ${waited} ms while another read 60 pictures`);
});

test("single pictures", async () => {
    for (const target of ["/tof1_ir.jpeg", "/tof1_z.jpeg", "/tof_map.jpeg"]) {
        const reply = await curl(service.port, target);
        assert.equal(reply.status, 200, target);
        assert.match(reply.head, /Content-Type: image\/jpeg/);
        assert.ok(reply.body.startsWith("\xff\xd8") && reply.body.endsWith("\xff\xd9"), target);
    }
    await service.waitForClients(0);
});
