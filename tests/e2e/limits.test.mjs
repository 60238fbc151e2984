// Bounds and a full disk against the running service: picture sizes that would not fit in
// memory, playback lists and "/store/" folders that would grow for ever, a file-size limit
// that fails every write past a few kilobytes, a configuration reached through a symbolic link,
// and numbered sections above 999.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync,
    symlinkSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import path from "node:path";
import { curl, freePort, liveCamera, makeServiceFolder, rawRequest, Service, serviceBinary, Sim,
    sleep, slow, stopAll, waitUntil } from "./support.mjs";

const Invalid = "ERROR: Invalid message.";
const SaveFailed = "ERROR: Could not save the configuration.";
// Every write that would reach past this many bytes of a file fails (EFBIG), as on a full disk.
const FileSizeLimit = 4096;

const running = [];
after(() => stopAll(...running.reverse()));

async function startService(options) {
    const service = await Service.start(options);
    running.push(service);
    return service;
}

async function startSim() {
    const sim = await Sim.start();
    running.push(sim);
    return sim;
}

const command = async (service, text) => (await curl(service.port, `/config?${text}`)).body;
const configOf = async (service) => JSON.parse(await command(service, "get"));
const linesWith = (service, text) => service.output.split("\n").filter((line) => line.includes(text));

// The service with every file write limited to FileSizeLimit bytes; SIGXFSZ is ignored, so a
// write past the limit fails with EFBIG instead of ending the process.
class LimitedService extends Service {
    launch() {
        this.output = "";
        this.child = spawn("prlimit", [`--fsize=${FileSizeLimit}`, "--", "sh", "-c",
            "trap '' XFSZ; exec \"$0\" config.json", serviceBinary],
        { cwd: this.folder, stdio: ["ignore", "pipe", "pipe"] });
        this.child.stdout.on("data", (chunk) => (this.output += chunk));
        this.child.stderr.on("data", (chunk) => (this.output += chunk));
    }
}

test("pictures above the memory budget are refused by commands and skipped from a file",
    async (t) => {
        const sim = await startSim();
        const config = { SENSOR_001: liveCamera(sim.port) };
        const service = await startService({ config });
        for (const key of ["Width", "Height"]) {
            assert.equal(await command(service, `seti^VIEW_001^${key}^65535`), Invalid, key);
        }
        const kept = (await configOf(service)).VIEW_001;
        assert.equal(kept.Width, 320);
        assert.equal(kept.Height, 240);
        assert.equal(await command(service, "seti^VIEW_001^Width^640"), "OK");
        await stopAll(service);

        // A file written by hand above the budget: the service runs, says so once, and still
        // serves the infrared picture and the status.
        const folder = makeServiceFolder({});
        const big = await startService({ folder, config: { ...config,
            VIEW_001: { Width: 65535, Height: 65535, MapZoom: 0.03, MapShiftX: 160 } } });
        const picture = await curl(big.port, "/tof1_ir.jpeg", ["--output", "-"]);
        assert.equal(picture.status, 200);
        assert.ok(picture.body.length > 100, "a picture");
        const status = await curl(big.port, "/json?[humans]");
        assert.equal(status.status, 200);
        await curl(big.port, "/tof_map.jpeg");
        assert.ok(big.running);
        assert.equal(linesWith(big, "ERROR: the pictures of VIEW_001 need").length, 1, big.output);
        t.diagnostic("Width and Height 65535 refused; a file with them loads and serves");
    });

test("a camera's playback list and a store folder are bounded", async (t) => {
    const service = await startService({ config: {} });
    // 1000 names in five messages fit; one more is refused and changes nothing.
    for (let part = 0; part < 5; part++) {
        const names = Array.from({ length: 200 }, (_, i) => `r${part * 200 + i}.bin`).join(",");
        assert.equal(await command(service, `sets^SENSOR_001^CaptureFilenameList^${names}`), "OK");
    }
    assert.equal(await command(service, "sets^SENSOR_001^CaptureFilenameList^more.bin"), Invalid);
    assert.equal(await command(service, "sets^SENSOR_001^CaptureFilenameList^X,again.bin"), "OK");
    assert.equal(await command(service,
        `sets^SENSOR_001^CaptureFilenameList^${"n".repeat(256)}`), Invalid);

    // The store folder takes 256 files; a new one after that is refused, a replacement is not.
    const store = (target) => rawRequest(service.port, `GET /store/${target} HTTP/1.0\r\n\r\n`);
    for (let i = 0; i < 256; i += 16) {
        const replies = await Promise.all(Array.from({ length: 16 }, (_, j) =>
            store(`f${i + j}?text${i + j}`)));
        replies.forEach((reply, j) => assert.ok(reply.startsWith("HTTP/1.0 200 OK"), `f${i + j}`));
    }
    const refused = await store("one-more?x");
    assert.match(refused, /^HTTP\/1\.0 507 Insufficient Storage\r\n/);
    assert.ok(refused.endsWith("\r\n\r\nERROR: The store holds too many files."), refused);
    assert.ok(!existsSync(path.join(service.folder, "www/store/one-more")));
    assert.ok((await store("f7?replaced")).endsWith("\r\n\r\nreplaced"));
    assert.equal(readdirSync(path.join(service.folder, "www/store")).length, 256);
    await service.waitForClients(0);
    t.diagnostic("1000 playback names and 256 store files accepted, the next refused");
});

test("a full disk: pictures still served, store and saves answer errors, recording leaves no "
    + "empty files", async (t) => {
    const sim = await startSim();
    const folder = makeServiceFolder({});
    // A note makes the configuration larger than the limit, so that every save fails.
    const config = { Notes: "n".repeat(2 * FileSizeLimit), SENSOR_001: liveCamera(sim.port),
        CONFIG: { CaptureLength: 10 }, VIEW_001: { JpegQuality: 95 } };
    const service = await LimitedService.start({ folder, config });
    running.push(service);

    // Recording restarts every 10 pipeline runs; each try fails and is said once.
    await waitUntil(() => linesWith(service, "ERROR: recording sensor 0: write:").length > 0,
        20000, "the recording failure");
    await sleep(2000 * slow);

    // Pictures come from memory: whole, and no temporary picture file in the working folder.
    for (const target of ["/tof1_ir.jpeg", "/tof_map.jpeg"]) {
        const picture = await curl(service.port, target, ["--output", "-"]);
        assert.equal(picture.status, 200, target);
        const bytes = Buffer.from(picture.body, "latin1");
        assert.ok(bytes.length > FileSizeLimit || target !== "/tof1_ir.jpeg",
            `${target}: ${bytes.length} bytes`);
        assert.equal(bytes.subarray(0, 2).toString("hex"), "ffd8", target);
        assert.equal(bytes.subarray(-2).toString("hex"), "ffd9", target);
    }
    assert.deepEqual(readdirSync(folder).filter((name) => name.endsWith(".jpg")), []);

    // "/store/": a short text is stored; a long one fails whole and leaves the old text.
    const store = (target) => rawRequest(service.port, `GET /store/${target} HTTP/1.0\r\n\r\n`);
    assert.ok((await store("note?short")).endsWith("\r\n\r\nshort"));
    const long = "q".repeat(5000);
    for (const name of ["note", "fresh"]) {
        const reply = await store(`${name}?${long}`);
        assert.match(reply, /^HTTP\/1\.0 507 Insufficient Storage\r\n/, name);
        assert.ok(reply.endsWith("ERROR: Could not store the file."), name);
    }
    assert.equal(readFileSync(path.join(folder, "www/store/note"), "latin1"), "short");
    assert.deepEqual(readdirSync(path.join(folder, "www/store")), ["note"]);

    // A command whose save fails is in force anyway, and says that the save failed.
    assert.equal(await command(service, "seti^CONFIG^CaptureLength^0"), SaveFailed);
    await sleep(1000 * slow);
    assert.equal((await configOf(service)).CONFIG.CaptureLength, 0);
    const captures = path.join(folder, "captures");
    assert.deepEqual(readdirSync(captures), [], "no capture file without a frame");
    assert.equal(linesWith(service, "ERROR: recording sensor 0").length, 1);
    assert.equal(JSON.parse(readFileSync(path.join(folder, "config.json"), "utf8"))
        .CONFIG.CaptureLength, 10, "the file stays as it was");
    await service.waitForClients(0);
    t.diagnostic("pictures whole under a 4 KiB file-size limit, one recording error line");
});

test("a symlinked configuration is saved through the link, a token kept private", async (t) => {
    const folder = makeServiceFolder({});
    mkdirSync(path.join(folder, "etc"));
    const target = path.join(folder, "etc/depthwatch.json");
    const port = await freePort();
    writeFileSync(target, JSON.stringify({ CONFIG: { RequestPort: port, WebRoot: "www",
        AccessToken: "s3cret" } }));
    const link = path.join(folder, "config.json");
    rmSync(link);
    symlinkSync("etc/depthwatch.json", link);
    const service = await startService({ folder, port, config: {} });
    // The clear token is hashed and saved at start, into the target.
    await waitUntil(() => readFileSync(target, "utf8").includes("sha256:"), 10000, "the hash");
    assert.ok(lstatSync(link).isSymbolicLink());
    assert.equal(statSync(target).mode & 0o777, 0o600);
    assert.ok(!readFileSync(target, "utf8").includes("s3cret"));
    assert.equal(await command(service, "sets^CONFIG^Title^linked&token=s3cret"), "OK");
    assert.ok(lstatSync(link).isSymbolicLink());
    assert.equal(JSON.parse(readFileSync(target, "utf8")).CONFIG.Title, "linked");
    assert.equal(statSync(target).mode & 0o777, 0o600);
    t.diagnostic("the link stays a link; its target holds the hash and the new title");
});

test("counts lowered by a command take their sections, del works above 999", async (t) => {
    const service = await startService({ config: {} });
    assert.equal(await command(service, "seti^CONFIG^ZoneCount^1001"), "OK");
    assert.equal(await command(service, "sets^ZONE_1001^Zone^last"), "OK");
    assert.equal(await command(service, "del^ZONE_1000"), "OK");
    let config = await configOf(service);
    assert.equal(config.CONFIG.ZoneCount, 1000);
    assert.equal(config.ZONE_1000.Zone, "last");
    assert.equal(config.ZONE_1001, undefined);
    assert.equal(await command(service, "seti^CONFIG^ZoneCount^1"), "OK");
    config = await configOf(service);
    assert.deepEqual(Object.keys(config).filter((key) => key.startsWith("ZONE_")), ["ZONE_001"]);
    const saved = JSON.parse(readFileSync(path.join(service.folder, "config.json"), "utf8"));
    assert.deepEqual(Object.keys(saved).filter((key) => key.startsWith("ZONE_")), ["ZONE_001"]);
    t.diagnostic("ZONE_1000 deleted, 999 sections gone with the lowered count");
});
