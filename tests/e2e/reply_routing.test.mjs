// Who receives which reply: many clients asking different things at the same moment each get
// their own answer, configuration replies reach only their sender, a silent WebSocket listener
// with an access token set hears nothing of them, status keeps coming while the camera is
// silent, requests that nothing would ever answer are refused at once, and a few protocol
// corners (the Upgrade header, pipelining, "/json" without a query).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { curl, liveCamera, RawClient, rawRequest, Service, Sim, sleep, slow, stopAll, waitUntil }
    from "./support.mjs";

const Token = "route-s3cret";
const Forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nForbidden Access\r\n";
// Parked requests that no cycle answers end after this long (web/client_table.h).
const ParkedTimeoutMs = 10000;
// The status sections; a query of any subset of them is told apart by its answer's keys.
const Sections = ["captureList", "humans", "zones", "triggers"];

let sim;
let service;

before(async () => {
    sim = await Sim.start();
    service = await Service.start({ config: {
        CONFIG: { AccessToken: Token },
        SENSOR_001: liveCamera(sim.port),
        ZONE_001: { Enabled: true, Zone: "hall", X1: -3000, X2: 3000, Y1: 0, Y2: 8000, Z2: 3000 },
    } });
    // The status query answers once the first frame went through the pipeline.
    await waitUntil(async () => (await curl(service.port, "/json?[zones]")).status === 200, 30000,
        "the first status answer");
});

after(() => stopAll(service, sim));

async function openClient(path) {
    const ws = new WebSocket(`ws://127.0.0.1:${service.port}${path}`);
    ws.messages = [];
    ws.on("message", (data) => ws.messages.push(data.toString()));
    ws.on("error", () => {});
    await new Promise((resolve, reject) => {
        ws.once("open", resolve);
        ws.once("error", reject);
    });
    return ws;
}

function closeClient(ws) {
    return new Promise((resolve) => {
        if (ws.readyState === WebSocket.CLOSED) return resolve();
        ws.once("close", resolve);
        ws.close();
        setTimeout(() => ws.terminate(), 2000 * slow).unref();
    });
}

// The body of a raw HTTP reply, parsed as JSON.
function jsonBody(reply) {
    const split = reply.indexOf("\r\n\r\n");
    assert.ok(split > 0 && reply.startsWith("HTTP/1.0 200 OK"), `a JSON answer, not ${reply.slice(0, 80)}`);
    return JSON.parse(reply.slice(split + 4));
}

// The query of a subset (bit k set: section k) and the keys its answer must hold.
function subsetQuery(bits) {
    return Sections.filter((_, k) => bits & (1 << k)).map((name) => `[${name}]`).join("");
}
function subsetKeys(bits) {
    return ["timestamp", "frame", ...Sections.filter((_, k) => bits & (1 << k))].sort();
}

test("many clients asking different status queries at once each get their own answer", async (t) => {
    const rounds = 3;
    let answers = 0;
    for (let round = 0; round < rounds; round++) {
        // Every non-empty subset of the sections, each asked by two HTTP clients and one
        // WebSocket client, all sent before the next cycle can answer any of them. The WebSocket
        // clients have asked something before, so none of them is a listener any more (a
        // client that never sent anything gets the public status answers pushed).
        const sockets = await Promise.all(Array.from({ length: 15 }, () => openClient("/json")));
        await Promise.all(sockets.map((ws) => askOnce(ws, "[zones]")));
        for (const ws of sockets) ws.messages = [];
        const http = [];
        for (let bits = 1; bits < 16; bits++) {
            for (let copy = 0; copy < 2; copy++) {
                const client = await RawClient.open(service.port);
                http.push({ bits, client });
            }
        }
        await Promise.all(http.map(({ bits, client }) =>
            client.send(`GET /json?${subsetQuery(bits)} HTTP/1.0\r\n\r\n`)));
        sockets.forEach((ws, k) => ws.send(subsetQuery(k + 1)));
        for (const { bits, client } of http) {
            const answer = jsonBody(await client.closed(20000));
            assert.deepEqual(Object.keys(answer).sort(), subsetKeys(bits), subsetQuery(bits));
            client.close();
            answers++;
        }
        for (const ws of sockets) await waitUntil(() => ws.messages.length >= 1, 20000, "a WebSocket answer");
        // Nothing but its own answer, even a moment later.
        await sleep(300 * slow);
        for (const [k, ws] of sockets.entries()) {
            assert.equal(ws.messages.length, 1, `only its own answer for ${subsetQuery(k + 1)}`);
            assert.deepEqual(Object.keys(JSON.parse(ws.messages[0])).sort(), subsetKeys(k + 1));
            answers++;
        }
        await Promise.all(sockets.map(closeClient));
    }
    await service.waitForClients(0);
    t.diagnostic(`${answers} answers in ${rounds} rounds, each to the client that asked`);
});

test("an administrator's [config] query is run and answered to the administrator only", async (t) => {
    const listener = await openClient("/json");
    const trials = 10;
    for (let trial = 0; trial < trials; trial++) {
        const value = 20 + trial;
        const others = [];
        for (let i = 0; i < 5; i++) others.push(await RawClient.open(service.port));
        const admin = await RawClient.open(service.port);
        await Promise.all([
            ...others.map((client) => client.send("GET /json?[humans] HTTP/1.0\r\n\r\n")),
            admin.send(`GET /json?[zones][config^seti^CONFIG^OutputTiming^${value}]&token=${Token} HTTP/1.0\r\n\r\n`),
        ]);
        const answer = jsonBody(await admin.closed(20000));
        assert.equal(answer.config, "OK", `trial ${trial}`);
        assert.ok(Array.isArray(answer.zones));
        assert.equal(answer.humans, undefined);
        for (const client of others) {
            const other = jsonBody(await client.closed(20000));
            assert.equal(other.config, undefined, "another client never gets the command's reply");
            assert.ok(Array.isArray(other.humans));
            client.close();
        }
        admin.close();
        const file = JSON.parse((await curl(service.port, `/config?token=${Token}`)).body);
        assert.equal(file.CONFIG.OutputTiming, value, `trial ${trial}: the command ran`);
    }
    // The listener on "/json" heard the public status answers, none carrying configuration.
    await sleep(500 * slow);
    assert.ok(listener.messages.length > 0, "public status still reaches a listener");
    for (const message of listener.messages) {
        assert.ok(!message.includes("config") && !message.includes("CONFIG"), message.slice(0, 120));
    }
    await closeClient(listener);
    await service.waitForClients(0);
    t.diagnostic(`${trials} trials, ${listener.messages.length} public answers pushed, none with configuration`);
});

test("with a token set, silent WebSocket listeners receive no configuration", async (t) => {
    const listeners = await Promise.all(["/config", "/json/config", "/json"].map(openClient));
    const admin = await openClient("/config");
    assert.equal(await askOnce(admin, `token^${Token}`), "OK");
    const document = JSON.parse(await askOnce(admin, "get"));
    assert.ok(document.CONFIG, "the administrator gets the document");
    assert.equal(await askOnce(admin, "seti^CONFIG^OutputTiming^9"), "OK");
    // Over HTTP as well: a get, a command, and a get inside a status query.
    assert.ok(JSON.parse((await curl(service.port, `/config?token=${Token}`)).body).CONFIG);
    assert.equal((await curl(service.port, `/json/config?seti^CONFIG^OutputTiming^8&token=${Token}`)).body, "OK");
    assert.ok(JSON.parse((await curl(service.port, `/json?[zones][config^get]&token=${Token}`)).body).CONFIG);
    await sleep(1000 * slow);
    for (const [k, ws] of listeners.slice(0, 2).entries()) {
        assert.deepEqual(ws.messages, [], `listener ${k} heard nothing`);
    }
    for (const message of listeners[2].messages) {
        assert.ok(!message.includes("CONFIG") && !message.includes("\"config\""), message.slice(0, 120));
    }
    assert.equal(admin.messages.length, 3, "the administrator heard only its own replies");
    await Promise.all([...listeners, admin].map(closeClient));
    await service.waitForClients(0);
    t.diagnostic("3 silent listeners, 6 configuration replies, none overheard");
});

async function askOnce(ws, text) {
    const seen = ws.messages.length;
    ws.send(text);
    await waitUntil(() => ws.messages.length > seen, 20000, `an answer to ${text}`);
    return ws.messages[seen];
}

test("requests that nothing would answer are refused at once", async (t) => {
    const paths = ["/jsonx", "/json/", "/tof9_ir.jpeg", "/nothing.mjpeg", "/config.jpeg",
        "/shutdown/tof1_ir.mjpeg", "/configuration"];
    for (const path of paths) {
        assert.equal(await rawRequest(service.port, `GET ${path} HTTP/1.0\r\n\r\n`, 5000), Forbidden, path);
    }
    // Those that are answered still are.
    assert.equal((await curl(service.port, "/tof1_ir.jpeg")).status, 200);
    await service.waitForClients(0);
    t.diagnostic(`${paths.length} unanswerable paths refused`);
});

test("small protocol corners", async (t) => {
    // Only a header named Upgrade starts an upgrade.
    const disguised = await rawRequest(service.port, "GET /index.html HTTP/1.1\r\nX-Note: Upgrade: websocket\r\n" +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    assert.equal(disguised, Forbidden);
    // "/json" without a query answers the empty query: the head.
    const empty = await curl(service.port, "/json");
    assert.equal(empty.status, 200);
    assert.deepEqual(Object.keys(JSON.parse(empty.body)).sort(), ["frame", "timestamp"]);
    // Two pipelined queries: the first is answered and the connection ends after it, as
    // HTTP/1.0 allows; never the other's answer in its place.
    const pipelined = await rawRequest(service.port,
        "GET /json?[humans] HTTP/1.0\r\n\r\nGET /json?[zones] HTTP/1.0\r\n\r\n", 20000);
    assert.match(pipelined, /Connection: close/);
    assert.deepEqual(Object.keys(jsonBody(pipelined)).sort(), ["frame", "humans", "timestamp"]);
    await service.waitForClients(0);
    t.diagnostic("upgrade header, empty query and pipelining checked");
});

test("status answers keep coming without camera frames, and parked pictures time out", async (t) => {
    // A service whose camera address has nothing behind it never gets a frame.
    const silent = await Service.start({ config: {
        SENSOR_001: { ...liveCamera(0), IpAddress: "127.0.0.1:1" },
        ZONE_001: { Enabled: true, Zone: "hall", X1: -3000, X2: 3000, Y1: 0, Y2: 8000, Z2: 3000 },
    } });
    try {
        const picture = await RawClient.open(silent.port);
        const parkedAt = Date.now();
        await picture.send("GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n");
        const times = [];
        for (let i = 0; i < 5; i++) {
            const start = Date.now();
            const reply = await curl(silent.port, "/json?[zones]");
            times.push(Date.now() - start);
            assert.equal(reply.status, 200);
            const answer = JSON.parse(reply.body);
            assert.equal(answer.zones[0].name, "hall");
            assert.match(answer.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
        }
        // Over WebSocket too.
        const ws = new WebSocket(`ws://127.0.0.1:${silent.port}/json`);
        ws.on("error", () => {});
        await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
        const answered = new Promise((resolve) => ws.once("message", (data) => resolve(data.toString())));
        ws.send("[zones]");
        assert.equal(JSON.parse(await answered).zones[0].name, "hall");
        ws.close();
        // The single picture is never painted: its connection ends after the parked time-out.
        const received = await picture.closed(ParkedTimeoutMs + 20000 * slow);
        const heldMs = Date.now() - parkedAt;
        assert.match(received, /^HTTP\/1\.0 200 OK[^]*image\/jpeg\r\n\r\n$/);
        assert.ok(heldMs >= ParkedTimeoutMs - 500, `held ${heldMs} ms`);
        picture.close();
        await silent.waitForClients(0);
        t.diagnostic(`status without frames answered in ${times.join(", ")} ms; a parked picture released after ${heldMs} ms`);
    } finally {
        await silent.stop();
    }
});
