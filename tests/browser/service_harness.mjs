// Runs the real service for browser tests: the camera simulator, depthwatch on a configuration
// in a temporary folder with a free RequestPort, and Debian's chromium through playwright-core.
import {spawn} from "node:child_process";
import {
    closeSync,
    mkdirSync,
    mkdtempSync,
    openSync,
    readFileSync,
    renameSync,
    rmSync,
    writeFileSync
} from "node:fs";
import {createServer} from "node:net";
import {tmpdir} from "node:os";
import path from "node:path";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.DW_SOURCE_DIR ?? path.join(here, "../..");
export const binaryDir = process.env.DW_BINARY_DIR ?? path.join(sourceDir, "build");
const servicePath = path.join(binaryDir, "app/depthwatch");
const simulatorPath = path.join(binaryDir, "sensors/depthwatch-sim");
const chromiumPath = process.env.DW_CHROMIUM ?? "/usr/bin/chromium";

// Screenshots for reviewers land in the build folder.
export const screenshotDir = path.join(binaryDir, "browser-screenshots");

// The browser size of the screenshots and of every page in these tests.
export const desktopViewport = {
    width : 1440,
    height : 900
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A TCP port nobody listens on right now, chosen by the system.
export function freePort() {
    return new Promise((resolve, reject) => {
        const probe = createServer();
        probe.unref();
        probe.on("error", reject);
        probe.listen(0, "127.0.0.1", () => {
            const {port} = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

// Ends a child process: SIGTERM, then SIGKILL when it has not ended after graceMs. Resolves
// with how it ended: {code, signal}.
async function endProcess(child, graceMs = 5000) {
    if (!child)
        return {code : null, signal : null};
    if (child.exitCode !== null || child.signalCode !== null)
        return {code : child.exitCode, signal : child.signalCode};
    const ended =
        new Promise((resolve) => child.once("exit", (code, signal) => resolve({code, signal})));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
    const how = await ended;
    clearTimeout(timer);
    return how;
}

// Starts the camera simulator on a port the system picks; resolves with {child, address}.
export function startSimulator(sceneArguments, logPath) {
    const log = openSync(logPath, "a");
    const child = spawn(simulatorPath, [ "serve", "--listen", "127.0.0.1:0", ...sceneArguments ],
                        {stdio : [ "ignore", "pipe", log ]});
    closeSync(log);
    return new Promise((resolve, reject) => {
        let output = "";
        const timer =
            setTimeout(() => reject(new Error("the simulator printed no address")), 10000);
        child.stdout.on("data", (chunk) => {
            output += chunk.toString();
            const match = output.match(/listening on (\S+:\d+)/);
            if (match) {
                clearTimeout(timer);
                child.stdout.removeAllListeners("data");
                child.stdout.resume();
                resolve({child, address : match[1]});
            }
        });
        child.once("exit", (code) => reject(new Error(`the simulator ended with ${code}`)));
    });
}

// Records frames of the simulated room into a capture file, as a replay camera reads them.
export function recordCapture(file, frames, sceneArguments) {
    return new Promise((resolve, reject) => {
        const child =
            spawn(simulatorPath, [ "record", file, "--frames", String(frames), ...sceneArguments ],
                  {stdio : [ "ignore", "ignore", "pipe" ]});
        let errors = "";
        child.stderr.on("data", (chunk) => (errors += chunk.toString()));
        child.once("exit",
                   (code) => code === 0 ? resolve()
                                        : reject(new Error(`recording ${file} failed: ${errors}`)));
    });
}

// Writes a file so that a reader sees either the old or the whole new content.
export function writeFileAtomically(file, text) {
    const partial = `${file}.part`;
    writeFileSync(partial, text);
    renameSync(partial, file);
}

export function readJson(file) { return JSON.parse(readFileSync(file, "utf8")); }

// The service in a temporary folder: its configuration, its log and its pictures live there.
export class Service {
    constructor(folder, port) {
        this.folder = folder;
        this.port = port;
        this.configPath = path.join(folder, "config.json");
        this.logPath = path.join(folder, "service.log");
        this.child = null;
        this.starts = 0;
    }

    url(pathText) { return `http://127.0.0.1:${this.port}${pathText}`; }

    writeConfig(doc) { writeFileAtomically(this.configPath, `${JSON.stringify(doc, null, 4)}\n`); }

    config() { return readJson(this.configPath); }

    // Starts depthwatch and waits until it serves its pages.
    async start() {
        const log = openSync(this.logPath, "a");
        this.child = spawn(servicePath, [ "config.json" ],
                           {cwd : this.folder, stdio : [ "ignore", log, log ]});
        closeSync(log);
        this.starts++;
        const child = this.child;
        const deadline = Date.now() + 15000;
        while (Date.now() < deadline) {
            if (child.exitCode !== null) {
                throw new Error(`depthwatch ended with ${child.exitCode}:\n${this.logTail()}`);
            }
            try {
                const response = await fetch(this.url("/public/index.html"));
                await response.arrayBuffer();
                if (response.ok)
                    return;
            } catch {
                // not listening yet
            }
            await sleep(100);
        }
        throw new Error(`depthwatch did not serve its pages:\n${this.logTail()}`);
    }

    // Stops depthwatch with SIGTERM; resolves with how it ended, {code, signal}.
    async stop() {
        const how = await endProcess(this.child);
        this.child = null;
        return how;
    }

    // The end of the service's log, without the cycle's progress characters.
    logTail(characters = 2000) {
        let text = "";
        try {
            text = readFileSync(this.logPath, "utf8");
        } catch {
            return "(no log)";
        }
        return text.replace(/[.-]{8,}/g, "…").slice(-characters);
    }
}

// The simulator, the service and a browser for one test file.
export class Bench {
    constructor() {
        this.folder = null;
        this.simulator = null;
        this.cameraAddress = null;
        this.service = null;
        this.browser = null;
        this.contexts = [];
    }

    async start({sceneArguments, configFor}) {
        this.folder = mkdtempSync(path.join(tmpdir(), "dw_dashboard_"));
        const simulator =
            await startSimulator(sceneArguments, path.join(this.folder, "simulator.log"));
        this.simulator = simulator.child;
        this.cameraAddress = simulator.address;
        this.service = new Service(this.folder, await freePort());
        this.configFor = configFor;
        this.resetConfig();
        await this.service.start();
        mkdirSync(screenshotDir, {recursive : true});
        this.browser = await chromium.launch({
            executablePath : chromiumPath,
            args : [
                "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"
            ],
        });
    }

    // Puts the test configuration back, changed by edit(doc) when given; the running service
    // takes it at its next cycle.
    resetConfig(edit = null) {
        const doc = this.configFor({
            port : this.service.port,
            camera : this.cameraAddress,
            webRoot : path.join(sourceDir, "www"),
        });
        if (edit)
            edit(doc);
        this.service.writeConfig(doc);
    }

    // A browser profile of its own: its pages share the browser's six connections to the
    // service, and no other page does.
    async newContext() {
        const context = await this.browser.newContext({viewport : desktopViewport});
        this.contexts.push(context);
        return context;
    }

    // Opens a page of the dashboard, in a new context unless one is given; prepare(page) runs
    // before the page loads. Errors thrown by the page's scripts are collected in
    // page.scriptErrors.
    async openPage(name, context = null, prepare = null) {
        const page = await (context ?? await this.newContext()).newPage();
        page.scriptErrors = [];
        page.on("pageerror", (error) => page.scriptErrors.push(error.message));
        if (prepare)
            prepare(page);
        await page.goto(this.service.url(`/public/${name}`));
        return page;
    }

    async closePages() {
        for (const context of this.contexts.splice(0))
            await context.close();
    }

    // Calls check() until it returns something true, and returns that; after timeoutMs fails
    // with what() and the end of the service's log.
    async eventually(check, what, timeoutMs = 20000) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
            const last = await check();
            if (last)
                return last;
            if (Date.now() > deadline)
                throw new Error(`${await what()}\nservice log: ${this.service.logTail(600)}`);
            await sleep(100);
        }
    }

    async screenshot(page, name) { await page.screenshot({path : path.join(screenshotDir, name)}); }

    async stop() {
        await this.closePages();
        if (this.browser)
            await this.browser.close();
        if (this.service)
            await this.service.stop();
        await endProcess(this.simulator);
        if (this.folder && process.env.DW_KEEP_TEMP) {
            console.log(`kept ${this.folder}`);
        } else if (this.folder) {
            rmSync(this.folder, {recursive : true, force : true});
        }
    }
}
