// The camera going away and coming back: the simulator killed, stopped, frozen and started
// again on the same port while a stream client and other clients stay with the service.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { curl, liveCamera, RawClient, Service, Sim, sleep, slow, stopAll, waitUntil } from "./support.mjs";

let sim;
let service;
let cameraPort;

before(async () => {
    sim = await Sim.start();
    cameraPort = sim.port;
    service = await Service.start({ config: { SENSOR_001: liveCamera(cameraPort) } });
});

after(() => stopAll(service, sim));

const parts = (client) => client.text().split("--myboundary\r\n").length - 1;

// The status query answers once the pipeline has run on a new frame.
async function statusAnswers() {
    const reply = await curl(service.port, "/json?[zones]");
    return reply.status === 200 && JSON.parse(reply.body).timestamp !== undefined;
}

// The service keeps serving what does not need the camera.
async function stillServes() {
    assert.equal((await curl(service.port, "/public/index.html")).status, 200);
    const config = await curl(service.port, "/config?get");
    assert.equal(config.status, 200);
    assert.equal(JSON.parse(config.body).SENSOR_001.IsEnabled, true);
    assert.equal((await curl(service.port, "/store/outage?seen")).body, "seen");
}

test("the camera dies, stops or freezes, and the pictures come back", async (t) => {
    const stream = await RawClient.open(service.port);
    await stream.send("GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n");
    await waitUntil(() => parts(stream) >= 3, 30000, "the first pictures");
    const faults = [
        { name: "killed", end: () => sim.kill(), back: async () => (sim = await Sim.start(cameraPort)) },
        { name: "stopped", end: () => sim.stop(), back: async () => (sim = await Sim.start(cameraPort)) },
        { name: "frozen", end: async () => sim.child.kill("SIGSTOP"),
            back: async () => sim.child.kill("SIGCONT") },
        { name: "killed again", end: () => sim.kill(), back: async () => (sim = await Sim.start(cameraPort)) },
    ];
    try {
        for (const fault of faults) {
            await fault.end();
            // Frames already on their way (in the socket buffers, more of them the further a
            // slow build lags behind the camera) may still arrive; then the pictures stop,
            // while the stream stays open.
            let partsAtFault = parts(stream);
            await waitUntil(async () => {
                partsAtFault = parts(stream);
                await sleep(2000 * slow);
                return parts(stream) === partsAtFault;
            }, 60000, `${fault.name}: no pictures without a camera`, 0);
            assert.ok(!stream.ended, `${fault.name}: the stream stays open`);
            await stillServes();
            await fault.back();
            await waitUntil(() => parts(stream) >= partsAtFault + 5, 60000, `${fault.name}: pictures again`);
            await waitUntil(statusAnswers, 30000, `${fault.name}: status answers again`);
            t.diagnostic(`camera ${fault.name} and back: ${parts(stream) - partsAtFault} pictures since`);
        }
        assert.ok(service.running);
    } finally {
        // A failure above must not leave the stream to be counted by the next test.
        stream.close();
    }
    await service.waitForClients(0);
    t.diagnostic(`${faults.length} camera faults survived, table empty afterwards`);
});

test("a camera address that refuses, and one that is no camera", async (t) => {
    // Another service whose camera port is a plain HTTP server (the first service) and then a
    // port where nothing listens: it runs idle and serves, and it ends cleanly.
    for (const address of [`127.0.0.1:${service.port}`, "127.0.0.1:1"]) {
        const other = await Service.start({ config: { SENSOR_001: { ...liveCamera(0), IpAddress: address } } });
        await sleep(2500);
        assert.equal((await curl(other.port, "/public/index.html")).status, 200, address);
        assert.equal((await curl(other.port, "/config?hello")).body, "ERROR: Invalid message.");
        await other.stop();
    }
    await service.waitForClients(0);
    t.diagnostic("2 wrong camera addresses survived");
});
