// Shared pieces of the black-box suite: the built service and camera simulator as processes,
// free ports, real clients (curl, ffmpeg, wrk, raw sockets), and the slot count the service
// prints on SIGUSR1.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const binaryDir = process.env.DW_BINARY_DIR ?? path.join(here, "../../build");
export const serviceBinary = path.join(binaryDir, "app/depthwatch");
export const simBinary = path.join(binaryDir, "sensors/depthwatch-sim");
// Sanitizer builds run several times slower: every wait is stretched by this factor.
export const slow = Number(process.env.DW_E2E_SLOW ?? 1);
// Texts a sanitizer prints when it finds something.
const sanitizerReports = /AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:/;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A sleep that does not keep the process alive, for races against an event.
const laterUnlessDone = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

// Every process started here, so that none outlives the suite whatever happens.
const started = new Set();
process.on("exit", () => {
    for (const child of started) {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
});

function track(child) {
    started.add(child);
    child.on("exit", () => started.delete(child));
    return child;
}

// Waits until check() returns a truthy value (which is returned), polling every stepMs.
export async function waitUntil(check, timeoutMs, what, stepMs = 50) {
    const end = Date.now() + timeoutMs * slow;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(stepMs);
    }
}

// A loopback port that was free a moment ago.
export function freePort() {
    return new Promise((resolve, reject) => {
        const probe = net.createServer();
        probe.on("error", reject);
        probe.listen(0, "127.0.0.1", () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

// Resolves when a connection to the port succeeds.
export function canConnect(port) {
    return new Promise((resolve) => {
        const socket = net.connect(port, "127.0.0.1");
        socket.on("connect", () => {
            socket.destroy();
            resolve(true);
        });
        socket.on("error", () => resolve(false));
    });
}

// Starts a program whose output is not needed; it is killed with the suite at the latest.
export function start(program, args) {
    return track(spawn(program, args, { stdio: ["ignore", "ignore", "ignore"] }));
}

// Runs a program to its end: exit code, output and error output (as buffers when binary).
export function run(program, args, { timeoutMs = 60000, binary = false, input } = {}) {
    return new Promise((resolve, reject) => {
        const child = track(spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] }));
        const out = [];
        const err = [];
        child.stdout.on("data", (chunk) => out.push(chunk));
        child.stderr.on("data", (chunk) => err.push(chunk));
        const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs * slow);
        child.on("error", reject);
        child.on("close", (code, signal) => {
            clearTimeout(timer);
            const stdout = Buffer.concat(out);
            resolve({
                code,
                signal,
                stdout: binary ? stdout : stdout.toString("latin1"),
                stderr: Buffer.concat(err).toString(),
            });
        });
        if (input !== undefined) child.stdin.end(input);
        else child.stdin.end();
    });
}

// One HTTP request with curl (no globbing of [ ], the path sent as it is): status, head, body.
export async function curl(port, target, extra = []) {
    const result = await run("curl", ["-g", "--path-as-is", "-s", "-S", "-i", "-m", String(20 * slow),
        ...extra, `http://127.0.0.1:${port}${target}`], { binary: true });
    const text = result.stdout.toString("latin1");
    const split = text.indexOf("\r\n\r\n");
    const head = split < 0 ? text : text.slice(0, split);
    const status = Number((head.match(/^HTTP\/1\.[01] (\d{3})/) ?? [])[1] ?? 0);
    return { ...result, status, head, body: split < 0 ? "" : text.slice(split + 4) };
}

// A raw TCP client that gathers everything it receives and knows when the server ended it.
export class RawClient {
    constructor(port) {
        this.received = Buffer.alloc(0);
        this.ended = false;
        this.error = null;
        this.socket = net.connect(port, "127.0.0.1");
        this.connected = new Promise((resolve, reject) => {
            this.socket.once("connect", resolve);
            this.socket.once("error", reject);
        });
        this.socket.on("data", (chunk) => {
            this.received = Buffer.concat([this.received, chunk]);
        });
        this.socket.on("error", (error) => {
            this.error = error;
            this.ended = true;
        });
        this.socket.on("close", () => {
            this.ended = true;
        });
    }

    static async open(port) {
        const client = new RawClient(port);
        await client.connected;
        return client;
    }

    send(bytes) {
        return new Promise((resolve) => this.socket.write(bytes, () => resolve()));
    }

    text() {
        return this.received.toString("latin1");
    }

    // Waits until the server has ended the connection.
    async closed(timeoutMs = 10000) {
        await waitUntil(() => this.ended, timeoutMs, "the server to end the connection", 20);
        return this.text();
    }

    // Waits until at least count bytes (or the marker) have arrived.
    async receivedAtLeast(count, timeoutMs = 10000) {
        await waitUntil(() => this.received.length >= count || this.ended, timeoutMs,
            `${count} bytes`, 10);
        return this.received.length >= count;
    }

    async receivedText(marker, timeoutMs = 10000) {
        await waitUntil(() => this.text().includes(marker) || this.ended, timeoutMs,
            `the text ${JSON.stringify(marker)}`, 10);
        return this.text().includes(marker);
    }

    // Ends the connection with a reset, as a client that crashes or loses its link.
    reset() {
        this.socket.resetAndDestroy();
    }

    close() {
        this.socket.destroy();
    }
}

// One whole request over a raw socket: everything the server sends until it ends.
export async function rawRequest(port, bytes, timeoutMs = 10000) {
    const client = await RawClient.open(port);
    await client.send(bytes);
    const reply = await client.closed(timeoutMs);
    client.close();
    return reply;
}

// Stops every service and simulator given (null ones skipped), even when stopping one of them
// fails, so that no process is left to keep the test file running; then reports the first
// failure.
export async function stopAll(...processes) {
    let failure = null;
    for (const each of processes) {
        try {
            await each?.stop();
        } catch (error) {
            failure ??= error;
        }
    }
    if (failure !== null) throw failure;
}

// The camera simulator serving frames on a loopback port.
export class Sim {
    static async start(port = 0, options = []) {
        const sim = new Sim();
        sim.output = "";
        sim.child = track(spawn(simBinary, ["serve", "--listen", `127.0.0.1:${port}`, ...options],
            { stdio: ["ignore", "pipe", "pipe"] }));
        sim.child.stdout.on("data", (chunk) => (sim.output += chunk));
        sim.child.stderr.on("data", (chunk) => (sim.output += chunk));
        const match = await waitUntil(() => sim.output.match(/listening on 127\.0\.0\.1:(\d+)/) ||
            sim.child.exitCode !== null, 10000, "the simulator to listen");
        if (match === true) throw new Error(`the simulator ended: ${sim.output}`);
        sim.port = Number(match[1]);
        return sim;
    }

    // Ends the simulator without warning, as a camera that loses power.
    async kill() {
        const exited = new Promise((resolve) => this.child.once("exit", resolve));
        this.child.kill("SIGKILL");
        await exited;
    }

    async stop() {
        if (this.child.exitCode === null && this.child.signalCode === null) {
            const exited = new Promise((resolve) => this.child.once("exit", resolve));
            // A frozen simulator (SIGSTOP) would hold SIGTERM until it runs again.
            this.child.kill("SIGCONT");
            this.child.kill("SIGTERM");
            await Promise.race([exited, laterUnlessDone(20000 * slow)]);
            if (this.child.exitCode === null && this.child.signalCode === null) {
                this.child.kill("SIGKILL");
                await exited;
                throw new Error("the simulator did not end on SIGTERM");
            }
        }
        const found = this.output.match(sanitizerReports);
        if (found) throw new Error(`the simulator reported:\n${this.output.slice(found.index, found.index + 3000)}`);
    }
}

// The sensor keys that make the first camera the simulator on port.
export function liveCamera(port) {
    return {
        IsEnabled: true, IsLive: true, IpAddress: `127.0.0.1:${port}`,
        LocationX: 0, LocationY: 100, LocationZ: 2500, AngleX: 60, AngleY: 0, AngleZ: 0, AngleD: 0,
    };
}

// A service folder: configuration, web root with a page and a large file, and a store folder.
export function makeServiceFolder(config, bigFileBytes = 0) {
    const folder = mkdtempSync(path.join(tmpdir(), "dw_e2e_"));
    mkdirSync(path.join(folder, "www/public"), { recursive: true });
    mkdirSync(path.join(folder, "www/store"), { recursive: true });
    mkdirSync(path.join(folder, "captures"), { recursive: true });
    writeFileSync(path.join(folder, "www/public/index.html"), "<html><body>depthwatch</body></html>\n");
    if (bigFileBytes > 0) {
        writeFileSync(path.join(folder, "www/public/big.bin"), randomBytes(bigFileBytes));
    }
    writeFileSync(path.join(folder, "config.json"), JSON.stringify(config, null, 4));
    return folder;
}

// The service under test, started in its own folder on a free port.
export class Service {
    // config: sections merged over the defaults below; port: the request port to use.
    static async start({ config = {}, folder, port, bigFileBytes = 0 } = {}) {
        // A subclass may start the program its own way (launch).
        const service = new this();
        service.port = port ?? await freePort();
        const merged = {
            ...config,
            CONFIG: { RequestPort: service.port, WebRoot: "www", ...(config.CONFIG ?? {}) },
            VIEW_001: { MapZoom: 0.03, MapShiftX: 160, MapShiftY: 0, ...(config.VIEW_001 ?? {}) },
        };
        service.ownsFolder = folder === undefined;
        service.folder = folder ?? makeServiceFolder(merged, bigFileBytes);
        if (folder !== undefined && config !== null && Object.keys(config).length > 0) {
            writeFileSync(path.join(folder, "config.json"), JSON.stringify(merged, null, 4));
        }
        service.launch();
        try {
            await waitUntil(async () => {
                if (!service.running) throw new Error(`the service ended: ${service.output}`);
                return canConnect(service.port);
            }, 15000, "the service to listen", 20);
        } catch (error) {
            // A service that never listens must not outlive the test and keep it waiting.
            if (service.running) await service.kill();
            throw error;
        }
        return service;
    }

    launch() {
        this.output = "";
        this.child = track(spawn(serviceBinary, ["config.json"],
            { cwd: this.folder, stdio: ["ignore", "pipe", "pipe"] }));
        this.child.stdout.on("data", (chunk) => (this.output += chunk));
        this.child.stderr.on("data", (chunk) => (this.output += chunk));
    }

    get running() {
        return this.child.exitCode === null && this.child.signalCode === null;
    }

    // The number of occupied slots, from the line the service prints on SIGUSR1.
    async clients() {
        const from = this.output.length;
        this.child.kill("SIGUSR1");
        const match = await waitUntil(() => this.output.slice(from).match(/\nClients: (\d+)\n/),
            5000, "the client count");
        return Number(match[1]);
    }

    // Waits until the table holds exactly count connections; returns the count seen last.
    async waitForClients(count, timeoutMs = 20000) {
        let last = -1;
        try {
            await waitUntil(async () => (last = await this.clients()) === count, timeoutMs,
                `${count} clients`, 100);
        } catch (error) {
            throw new Error(`the table holds ${last} connections, not ${count}`);
        }
        return last;
    }

    sanitizerReport() {
        const found = this.output.match(sanitizerReports);
        return found ? this.output.slice(Math.max(0, found.index - 200), found.index + 3000) : "";
    }

    // Ends the service as an operator would; the exit must be clean.
    async stop() {
        if (this.running) {
            const exited = new Promise((resolve) => this.child.once("exit", resolve));
            this.child.kill("SIGTERM");
            await Promise.race([exited, laterUnlessDone(30000 * slow)]);
            if (this.running) this.child.kill("SIGKILL");
        }
        const report = this.sanitizerReport();
        const clean = this.child.exitCode === 0 && report === "";
        if (this.ownsFolder && clean) rmSync(this.folder, { recursive: true, force: true });
        if (!clean) {
            // The whole console stays beside the folder's files for a closer look.
            writeFileSync(path.join(this.folder, "service.out"), this.output);
            throw new Error(`the service did not end cleanly (exit ${this.child.exitCode}, ` +
                `signal ${this.child.signalCode}), its console in ${this.folder}/service.out:\n` +
                (report || this.output.slice(-3000)));
        }
    }

    // Ends the service without warning.
    async kill() {
        const exited = new Promise((resolve) => this.child.once("exit", resolve));
        this.child.kill("SIGKILL");
        await exited;
    }
}
