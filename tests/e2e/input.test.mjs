// Bad input against the running service: traversal attempts on "/public/", abuse of "/store/",
// and requests that are no proper requests. Nothing outside the web root may be read or
// written, and the service must keep answering.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { curl, rawRequest, Service } from "./support.mjs";

const Forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nForbidden Access\r\n";
const StoreHead = "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n" +
    "Pragma: no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\n" +
    "Content-Type: text/plain\r\n\r\n";
const notFound = (target) => `HTTP/1.0 404 Not Found\r\n\r\nFile ${target} not found.\r\n`;
// A text that lives outside the web root; no reply may ever carry it.
const Secret = "SECRET-d41d8cd98f00b204";

let service;

before(async () => {
    service = await Service.start({ config: { CONFIG: { Title: Secret } } });
    writeFileSync(path.join(service.folder, "secret.txt"), Secret);
    mkdirSync(path.join(service.folder, "www/public/sub"));
    writeFileSync(path.join(service.folder, "www/public/sub/page.html"), "sub page");
    writeFileSync(path.join(service.folder, "www/public/.hidden"), Secret);
    mkdirSync(path.join(service.folder, "www/store/folder"));
});

after(async () => {
    await service?.stop();
});

const get = (target) => rawRequest(service.port, `GET ${target} HTTP/1.0\r\n\r\n`);

test("traversal attempts on /public/ read nothing outside it", async (t) => {
    const rows = [
        { target: "/public/../secret.txt", reply: notFound("/public/../secret.txt") },
        { target: "/public/../../secret.txt", reply: notFound("/public/../../secret.txt") },
        { target: "/public/sub/../../secret.txt", reply: notFound("/public/sub/../../secret.txt") },
        { target: "/public/..", reply: notFound("/public/..") },
        { target: "/public/.hidden", reply: notFound("/public/.hidden") },
        { target: "/public/./index.html", reply: notFound("/public/./index.html") },
        { target: "/public/%2e%2e/secret.txt", reply: notFound("/public/%2e%2e/secret.txt") },
        { target: "/public/..%2fsecret.txt", reply: notFound("/public/..%2fsecret.txt") },
        { target: "/public/..\\secret.txt", reply: notFound("/public/..\\secret.txt") },
        { target: "/public//etc/passwd", reply: notFound("/public//etc/passwd") },
        { target: "/public/", reply: notFound("/public/") },
        { target: "/public/sub", reply: notFound("/public/sub") },
        { target: "/public/index.html%00.png", reply: notFound("/public/index.html%00.png") },
        { target: "/../secret.txt", reply: Forbidden },
        { target: "http://localhost/public/../secret.txt", reply: Forbidden },
        { target: "/www/public/index.html", reply: Forbidden },
        { target: "/secret.txt", reply: Forbidden },
    ];
    for (const row of rows) {
        assert.equal(await get(row.target), row.reply, row.target);
    }
    // A NUL inside the request line itself.
    const nul = await get("/public/sub/page.html\0/../../../secret.txt");
    assert.ok(!nul.includes(Secret), "NUL in the path");
    // What may be served, is.
    const page = await curl(service.port, "/public/sub/page.html");
    assert.equal(page.body, "sub page");
    await service.waitForClients(0);
    t.diagnostic(`${rows.length + 1} traversal attempts refused`);
});

test("/store/ abuse writes nothing outside the store folder", async (t) => {
    const before = readdirSync(service.folder).sort();
    const long = "n".repeat(193);
    const rows = [
        { target: "/store/../secret.txt?overwritten", body: " " },
        { target: "/store/../secret.txt", body: " " },
        { target: "/store/..%2fsecret.txt?x", body: " " },
        { target: "/store/a/../../secret.txt?x", body: " " },
        { target: "/store/?x", body: " " },
        { target: "/store/.", body: " " },
        { target: "/store/.?x", body: " " },
        { target: "/store/folder?x", body: " " },
        { target: "/store/folder/", body: " " },
        { target: "/store/nofolder/file?x", body: " " },
        { target: `/store/${long}?x`, body: " " },
        { target: `/store/${long.slice(1)}?kept`, body: "kept" },
        { target: "/store/note?first", body: "first" },
        { target: "/store/note", body: "first" },
        { target: "/store/note?%00second", body: "%00second" },
        { target: `/store/big?${"q".repeat(5000)}`, body: "q".repeat(5000) },
        { target: `/store/toolong?${"q".repeat(6000)}`, body: null }, // head too long: refused
    ];
    for (const row of rows) {
        const reply = await get(row.target);
        if (row.body === null) assert.equal(reply, Forbidden, row.target.slice(0, 60));
        else assert.equal(reply, StoreHead + row.body, row.target.slice(0, 60));
    }
    assert.equal(readFileSync(path.join(service.folder, "secret.txt"), "latin1"), Secret);
    assert.deepEqual(readdirSync(service.folder).sort(), before, "nothing new beside the web root");
    assert.deepEqual(readdirSync(path.join(service.folder, "www/store")).sort(),
        ["big", "folder", long.slice(1), "note"].sort());
    assert.ok(!existsSync(path.join(service.folder, "www/toolong")));
    await service.waitForClients(0);
    t.diagnostic(`${rows.length} store requests, files only inside the store folder`);
});

test("requests that are no proper requests", async (t) => {
    const rows = [
        { name: "blank lines only", bytes: "\r\n\r\n", reply: Forbidden },
        { name: "single word", bytes: "GET\r\n\r\n", reply: Forbidden },
        { name: "binary junk", bytes: Buffer.concat([Buffer.from([0, 1, 2, 255, 254, 13, 10]),
            Buffer.from("\r\n\r\n")]), reply: Forbidden },
        { name: "lower-case method and tab", bytes: "get\t/index.html HTTP/1.0\r\n\r\n", reply: Forbidden },
        { name: "head longer than the buffer", bytes: `GET /json?${"x".repeat(6000)} HTTP/1.0\r\n\r\n`,
            reply: Forbidden },
        { name: "head without blank line, too long", bytes: "GET /json HTTP/1.0\r\n" +
            "X-Long: y\r\n".repeat(600), reply: Forbidden },
        { name: "bare line feeds", bytes: "GET /index.html HTTP/1.0\n\n", reply: Forbidden },
        { name: "shutdown of nothing", bytes: "GET /shutdownx HTTP/1.0\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
            reply: Forbidden },
        { name: "websocket upgrade without key",
            bytes: "GET /json HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", reply: Forbidden },
        { name: "websocket upgrade with a short key",
            bytes: "GET /json HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
            reply: Forbidden },
    ];
    for (const row of rows) {
        assert.equal(await rawRequest(service.port, row.bytes), row.reply, row.name);
    }
    // Commands with junk are answered, and change nothing that would stop the next start.
    for (const command of ["seti^CONFIG^RequestPort^abc", "sets^CONFIG^RequestPort^abc",
        "setf^SENSOR_001^AngleX^1e999", "seti^CONFIG^SensorCount^99999", "del^ZONE_999",
        "sets^ZONE_001^Zone^\xff\xfe\"\\", "setb^CONFIG^HumanDetect^maybe", "\x01\x02"]) {
        const reply = await rawRequest(service.port,
            Buffer.concat([Buffer.from("GET /config?"), Buffer.from(command, "latin1"),
                Buffer.from(" HTTP/1.0\r\n\r\n")]));
        assert.match(reply, /^HTTP\/1\.0 200 OK\r\n[\s\S]*\r\n\r\n(OK|ERROR: [^\r\n]*)$/, command);
    }
    const config = JSON.parse(readFileSync(path.join(service.folder, "config.json"), "utf8"));
    assert.equal(config.CONFIG.RequestPort, 0, "an integer without digits reads as 0");
    assert.equal(config.CONFIG.SensorCount, 1, "a count above its limit is refused");
    assert.ok(service.running);
    await service.waitForClients(0);
    t.diagnostic(`${rows.length} malformed requests and 8 junk commands answered`);
});
