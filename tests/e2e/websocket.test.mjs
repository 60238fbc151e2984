// WebSocket against the running service with the camera simulator: status queries and commands
// through a real client library (npm's ws), fragments, large messages, malformed frames from a
// raw socket, and many clients that come and go.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { liveCamera, RawClient, Service, Sim, slow, stopAll, waitUntil } from "./support.mjs";

// The longest message the server takes; a longer one ends the connection.
const MaxMessageBytes = 64 * 1024;

let sim;
let service;

before(async () => {
    sim = await Sim.start();
    service = await Service.start({ config: { SENSOR_001: liveCamera(sim.port),
        ZONE_001: { Enabled: true, Zone: "hall", X1: -3000, X2: 3000, Y1: 0, Y2: 8000, Z2: 3000 } } });
});

after(() => stopAll(service, sim));

// An open client on the path that gathers the messages it receives.
async function openClient(path) {
    const ws = new WebSocket(`ws://127.0.0.1:${service.port}${path}`);
    ws.messages = [];
    ws.closeCode = null;
    ws.on("message", (data) => ws.messages.push(data.toString()));
    ws.on("close", (code) => (ws.closeCode = code));
    ws.on("error", () => {});
    await new Promise((resolve, reject) => {
        ws.once("open", resolve);
        ws.once("error", reject);
    });
    return ws;
}

// Sends a message and waits for the next message to arrive.
async function ask(ws, text, options = {}) {
    const seen = ws.messages.length;
    ws.send(text, options);
    await waitUntil(() => ws.messages.length > seen, 20000, `an answer to ${text.slice(0, 40)}`);
    return ws.messages[seen];
}

function closeClient(ws) {
    return new Promise((resolve) => {
        if (ws.readyState === WebSocket.CLOSED) return resolve();
        ws.once("close", resolve);
        ws.close();
        setTimeout(() => ws.terminate(), 2000 * slow).unref();
    });
}

test("status queries and commands over WebSocket", async (t) => {
    const status = await openClient("/json");
    const answer = JSON.parse(await ask(status, "all[zones][humans]"));
    assert.match(answer.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(answer.zones[0].name, "hall");
    assert.ok(Array.isArray(answer.humans));
    const commands = await openClient("/config");
    assert.equal(await ask(commands, "seti^CONFIG^OutputTiming^7"), "OK");
    assert.equal(JSON.parse(await ask(commands, "get")).CONFIG.OutputTiming, 7);
    assert.equal(await ask(commands, "hello"), "ERROR: Invalid message.");
    // Commands inside a status query.
    const embedded = JSON.parse(await ask(status, "[zones][config^seti^CONFIG^OutputTiming^8]"));
    assert.equal(embedded.config, "OK");
    await closeClient(status);
    await closeClient(commands);
    await service.waitForClients(0);
    t.diagnostic("queries and commands answered over WebSocket");
});

test("fragmented messages, pings and the size limit", async (t) => {
    const ws = await openClient("/json");
    ws.send("[zo", { fin: false });
    const whole = JSON.parse(await ask(ws, "nes]", { fin: true }));
    assert.equal(whole.zones.length, 1);
    const pong = new Promise((resolve) => ws.once("pong", (data) => resolve(data.toString())));
    ws.ping("are you there");
    assert.equal(await pong, "are you there");
    // A message of exactly the limit is answered; the padding is text the query ignores.
    const largest = "[zones]" + " ".repeat(MaxMessageBytes - 7);
    assert.equal(JSON.parse(await ask(ws, largest)).zones.length, 1);
    // One byte more ends the connection with "message too big".
    ws.send(largest + " ");
    await waitUntil(() => ws.closeCode !== null, 20000, "the connection to end");
    assert.equal(ws.closeCode, 1009);
    await service.waitForClients(0);
    t.diagnostic(`a ${MaxMessageBytes}-byte message answered, one byte more closed with 1009`);
});

const Handshake = "GET /json HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client frame with the given first byte; masked unless told otherwise. length overrides the
// length written in the header (the payload sent stays as given).
function frame(firstByte, payload, { masked = true, length } = {}) {
    const body = Buffer.from(payload);
    const size = length ?? body.length;
    let header;
    if (size <= 125) header = Buffer.from([firstByte, size]);
    else if (size <= 0xffff) header = Buffer.from([firstByte, 126, size >> 8, size & 0xff]);
    else {
        header = Buffer.alloc(10);
        header[0] = firstByte;
        header[1] = 127;
        header.writeBigUInt64BE(BigInt(size), 2);
    }
    if (!masked) return Buffer.concat([header, body]);
    header[1] |= 0x80;
    const key = [0x12, 0x34, 0x56, 0x78];
    return Buffer.concat([header, Buffer.from(key), Buffer.from(body.map((b, i) => b ^ key[i % 4]))]);
}

test("malformed frames end the connection with the right close code", async (t) => {
    const rows = [
        { name: "unmasked frame", bytes: frame(0x81, "[zones]", { masked: false }), code: 1002 },
        { name: "continuation without a message", bytes: frame(0x80, "x"), code: 1002 },
        { name: "new message inside a fragmented one",
            bytes: Buffer.concat([frame(0x01, "[zo"), frame(0x81, "[zones]")]), code: 1002 },
        { name: "fragmented ping", bytes: frame(0x09, "p"), code: 1002 },
        { name: "ping longer than 125 bytes", bytes: frame(0x89, "p".repeat(126)), code: 1002 },
        { name: "length of 2^63", bytes: frame(0x81, "", { length: 2 ** 63 }), code: 1009 },
        { name: "frame over the limit", bytes: frame(0x81, "", { length: MaxMessageBytes + 1 }),
            code: 1009 },
        { name: "fragments over the limit",
            bytes: Buffer.concat([frame(0x01, "a".repeat(40000)), frame(0x80, "b".repeat(30000))]),
            code: 1009 },
        { name: "close frame", bytes: frame(0x88, Buffer.from([0x03, 0xe8])), code: 1000 },
    ];
    for (const row of rows) {
        const client = await RawClient.open(service.port);
        await client.send(Handshake);
        assert.ok(await client.receivedText("\r\n\r\n"), row.name);
        const handshakeLength = client.text().indexOf("\r\n\r\n") + 4;
        await client.send(row.bytes);
        await client.closed(20000);
        const reply = client.received.subarray(handshakeLength);
        assert.equal(reply[0], 0x88, `${row.name}: a close frame`);
        assert.equal(reply.readUInt16BE(2), row.code, `${row.name}: close code`);
        client.close();
    }
    // Bytes that are no frame at all, and a client that leaves in the middle of a frame.
    for (const junk of [Buffer.from("GET / HTTP/1.0\r\n\r\n"), Buffer.alloc(300, 0xff), frame(0x81, "[zones]").subarray(0, 5)]) {
        const client = await RawClient.open(service.port);
        await client.send(Handshake);
        await client.receivedText("\r\n\r\n");
        await client.send(junk);
        client.reset();
    }
    assert.ok(service.running);
    await service.waitForClients(0);
    t.diagnostic(`${rows.length} malformed frames answered with close frames, 3 junk clients survived`);
});

test("many WebSocket clients come and go", async (t) => {
    const clients = [];
    for (let i = 0; i < 150; i++) clients.push(await openClient(i % 2 ? "/json" : "/config"));
    await service.waitForClients(150);
    // Each asks something; a third leave at once without waiting for their answer.
    for (const [i, ws] of clients.entries()) {
        ws.send(i % 2 ? "[zones]" : "pause^0");
        if (i % 3 === 0) ws.terminate();
    }
    const staying = clients.filter((_, i) => i % 3 !== 0);
    await waitUntil(() => staying.every((ws) => ws.messages.length > 0), 30000, "every answer");
    // Some flood the server with messages and vanish.
    for (const ws of staying.slice(0, 20)) {
        for (let k = 0; k < 50; k++) ws.send("[zones][humans]");
        ws.terminate();
    }
    await Promise.all(staying.slice(20).map(closeClient));
    await service.waitForClients(0);
    t.diagnostic("150 WebSocket clients, 70 of them vanishing, table empty afterwards");
});
