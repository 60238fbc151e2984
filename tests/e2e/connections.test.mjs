// Connections against the running service with the camera simulator: hundreds of connects and
// disconnects, the table filling up, slow-loris clients and load from wrk. After each test the
// table must be empty again (the count the service prints on SIGUSR1).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { curl, liveCamera, RawClient, rawRequest, run, Service, Sim, slow, stopAll } from "./support.mjs";

const SlotCount = 164;
// The service drops a connection whose request head is not complete within this time.
const RequestHeadTimeoutMs = 10000;

let sim;
let service;

before(async () => {
    sim = await Sim.start();
    service = await Service.start({ config: { SENSOR_001: liveCamera(sim.port),
        ZONE_001: { Enabled: true, X1: -3000, X2: 3000, Y1: 0, Y2: 8000, Z1: 0, Z2: 3000 } } });
});

after(() => stopAll(service, sim));

// Runs the jobs with at most width of them at a time.
async function inWaves(count, width, job) {
    for (let start = 0; start < count; start += width) {
        const wave = [];
        for (let i = start; i < Math.min(count, start + width); i++) wave.push(job(i));
        await Promise.all(wave);
    }
}

test("hundreds of connects and disconnects leave the table empty", async (t) => {
    let connections = 0;
    // Connections that close at once, some politely, some with a reset.
    await inWaves(300, 50, async (i) => {
        const client = await RawClient.open(service.port);
        connections++;
        if (i % 2 === 0) client.close();
        else client.reset();
    });
    // Connections that send a whole request and read the reply.
    const paths = ["/public/index.html", "/store/visits?1", "/index.html", "/config?get"];
    await inWaves(300, 50, async (i) => {
        const reply = await rawRequest(service.port, `GET ${paths[i % paths.length]} HTTP/1.0\r\n\r\n`);
        connections++;
        assert.match(reply, /^HTTP\/1\.[01] (200|403) /, `reply to ${paths[i % paths.length]}`);
    });
    // Connections that leave half-way through their request.
    await inWaves(200, 50, async (i) => {
        const client = await RawClient.open(service.port);
        connections++;
        await client.send("GET /json?[zo");
        if (i % 2 === 0) client.close();
        else client.reset();
    });
    // And real clients.
    for (let i = 0; i < 20; i++) {
        const reply = await curl(service.port, "/json?[zones]");
        connections++;
        assert.equal(reply.status, 200);
        assert.ok(JSON.parse(reply.body).zones.length === 1);
    }
    await service.waitForClients(0);
    t.diagnostic(`connections: ${connections}, table empty afterwards`);
});

test("a full table ends its oldest connection for a new client and takes others again once freed", async (t) => {
    // Silent WebSockets on "/config" stay open, and receive nothing, as long as their clients do.
    const holders = [];
    for (let i = 0; i < SlotCount; i++) {
        const client = await RawClient.open(service.port);
        await client.send("GET /config HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        holders.push(client);
        // Upgraded one after the other, so that the first is the oldest.
        assert.ok(await client.receivedText("101 Switching Protocols"), `holder ${i}`);
    }
    await service.waitForClients(SlotCount);
    // A new client is served at once: the oldest holder makes room for it.
    const page = await curl(service.port, "/public/index.html");
    assert.equal(page.status, 200, "a page is served while the table is full");
    await holders[0].closed();
    assert.match(service.output, /Client \d+ dropped: the table is full\./);
    // Holders that go away free their slots.
    for (const [i, client] of holders.entries()) {
        if (i % 3 === 0) client.reset();
        else client.close();
    }
    await service.waitForClients(0);
    const again = await curl(service.port, "/public/index.html");
    assert.equal(again.status, 200);
    t.diagnostic(`held ${SlotCount} connections, the oldest made room for a new client, table empty afterwards`);
});

test("slow-loris clients are dropped and do not keep others out", async (t) => {
    const loris = [];
    for (let i = 0; i < 150; i++) {
        const client = await RawClient.open(service.port);
        await client.send("GET /json?[zones] HTTP/1.0\r\n");
        loris.push(client);
    }
    const start = Date.now();
    await service.waitForClients(150);
    // They trickle header lines, but never finish the head.
    const trickle = setInterval(() => {
        for (const client of loris) if (!client.ended) client.socket.write("X-Slow: 1\r\n");
    }, 1000);
    try {
        // Others are still served meanwhile.
        const page = await curl(service.port, "/public/index.html");
        assert.equal(page.status, 200);
        const status = await curl(service.port, "/json?[zones]");
        assert.equal(status.status, 200);
        for (const client of loris) await client.closed((RequestHeadTimeoutMs + 20000) * slow);
    } finally {
        clearInterval(trickle);
    }
    const waited = Date.now() - start;
    assert.ok(waited >= RequestHeadTimeoutMs - 500, `dropped after ${waited} ms, not before the time-out`);
    for (const client of loris) assert.equal(client.text(), "", "a dropped client gets no reply");
    await service.waitForClients(0);
    t.diagnostic(`150 slow-loris clients dropped after ${waited} ms`);
});

// wrk's summary: requests, their rate and the errors it counted.
function parseWrk(output) {
    const number = (pattern) => Number((output.match(pattern) ?? [])[1] ?? NaN);
    return {
        requests: number(/(\d+) requests in/),
        rate: number(/Requests\/sec:\s+([\d.]+)/),
        errors: ["connect", "read", "write", "timeout"].reduce(
            (sum, kind) => sum + (number(new RegExp(`${kind} (\\d+)`)) || 0), 0),
        non2xx: number(/Non-2xx or 3xx responses: (\d+)/) || 0,
    };
}

test("load from wrk is served and leaves the table empty", async (t) => {
    // Replies without a Content-Length end with the connection, which wrk counts as a read
    // error on every request: those rows only check that nothing else fails.
    const rows = [
        { name: "page", target: "/public/index.html", connections: 150, seconds: 8, lengthKnown: true },
        { name: "status query", target: "/json?[zones][humans]", connections: 50, seconds: 6,
            lengthKnown: true },
        { name: "store", target: "/store/load?abc", connections: 50, seconds: 4, lengthKnown: false },
    ];
    // A stream keeps going under the load.
    const stream = await RawClient.open(service.port);
    await stream.send("GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n");
    for (const row of rows) {
        const before = stream.received.length;
        const result = await run("wrk", ["-t", "2", "-c", String(row.connections), "-d", `${row.seconds}s`,
            "--timeout", `${5 * slow}s`, `http://127.0.0.1:${service.port}${row.target}`],
        { timeoutMs: (row.seconds + 30) * 1000 });
        assert.equal(result.code, 0, result.stderr);
        const figures = parseWrk(result.stdout);
        assert.ok(figures.requests > 0, `${row.name}: requests served\n${result.stdout}`);
        assert.equal(figures.non2xx, 0, `${row.name}: every reply is 200\n${result.stdout}`);
        if (row.lengthKnown) assert.equal(figures.errors, 0, `${row.name}: no socket errors\n${result.stdout}`);
        else assert.ok(figures.errors <= figures.requests, `${row.name}: errors\n${result.stdout}`);
        assert.ok(stream.received.length > before, `${row.name}: the stream went on under load`);
        await service.waitForClients(1); // the stream alone
        t.diagnostic(`${row.name}: ${figures.requests} requests (${figures.rate}/s) over ` +
            `${row.connections} connections, ${figures.errors} socket errors`);
    }
    stream.close();
    await service.waitForClients(0);
    assert.ok(service.running);
});
