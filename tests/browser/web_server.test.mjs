// A real browser (Debian's chromium, headless) against the web server: an MJPEG stream in an
// <img>, static files, and WebSocket messages both ways.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const binaryDir = process.env.DW_BINARY_DIR ?? path.join(here, "../../build");
const demoServer = path.join(binaryDir, "web/dw_web_demo_server");
const chromiumPath = process.env.DW_CHROMIUM ?? "/usr/bin/chromium";

let server;
let port;
let workFolder;
let browser;

// Starts the demo server on a port the system picks and reads the port it prints.
function startServer() {
    workFolder = mkdtempSync(path.join(tmpdir(), "dw_browser_"));
    server = spawn(demoServer, ["--root", path.join(here, "www"), "--work", workFolder,
                                "--fps", "15", "--streams", "2", "--size", "320x240"],
                   { stdio: ["ignore", "pipe", "inherit"] });
    return new Promise((resolve, reject) => {
        let output = "";
        const timer = setTimeout(() => reject(new Error("no port from the demo server")), 10000);
        server.stdout.on("data", (chunk) => {
            output += chunk.toString();
            const match = output.match(/PORT (\d+)/);
            if (match && port === undefined) {
                port = Number(match[1]);
                clearTimeout(timer);
                resolve();
            }
        });
        server.on("exit", (code) => reject(new Error(`demo server ended with ${code}`)));
    });
}

before(async () => {
    await startServer();
    browser = await chromium.launch({
        executablePath: chromiumPath,
        args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
});

after(async () => {
    if (browser) await browser.close();
    if (server) server.kill("SIGTERM");
    if (workFolder) rmSync(workFolder, { recursive: true, force: true });
});

test("the page shows a live MJPEG stream", async () => {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/public/index.html`);
    await page.waitForFunction(() => {
        const image = document.getElementById("stream");
        return image.complete !== undefined && image.naturalWidth === 320;
    }, null, { timeout: 15000 });
    const size = await page.evaluate(() => {
        const image = document.getElementById("stream");
        return [image.naturalWidth, image.naturalHeight];
    });
    assert.deepEqual(size, [320, 240]);
    // The picture changes: a bar moves with every frame.
    const image = page.locator("#stream");
    const first = await image.screenshot();
    let changed = false;
    for (let i = 0; i < 20 && !changed; i++) {
        await page.waitForTimeout(100);
        changed = !first.equals(await image.screenshot());
    }
    assert.ok(changed, "the stream shows new pictures");
    if (process.env.DW_SCREENSHOT) {
        writeFileSync(process.env.DW_SCREENSHOT, await page.screenshot());
    }
    await page.close();
});

test("WebSocket messages go both ways", async () => {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/public/index.html`);
    await page.waitForFunction(() => document.getElementById("socket").textContent === "open",
                               null, { timeout: 10000 });
    const messages = ["[zones][humans]", "set^Title^Lobby", "x".repeat(70000 - 6000)];
    for (const message of messages) {
        await page.evaluate((text) => window.depthwatchSocket.send(text), message);
        await page.waitForFunction((text) => document.getElementById("echo").textContent === text,
                                   message, { timeout: 10000 });
    }
    await page.evaluate(() => window.depthwatchSocket.close(1000));
    await page.waitForFunction(() => document.getElementById("socket").textContent === "closed",
                               null, { timeout: 10000 });
    await page.close();
});

test("static files and parked requests from the browser", async () => {
    const page = await browser.newPage();
    const response = await page.goto(`http://127.0.0.1:${port}/public/style.css`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-type"], "text/css");
    assert.equal(response.headers()["access-control-allow-origin"], "*");
    const missing = await page.goto(`http://127.0.0.1:${port}/public/none.html`);
    assert.equal(missing.status(), 404);
    const json = await page.goto(`http://127.0.0.1:${port}/json?hello`);
    assert.equal(json.headers()["content-type"], "application/json");
    assert.equal(await json.text(), "hello");
    const picture = await page.goto(`http://127.0.0.1:${port}/tof2_ir.jpeg`);
    assert.equal(picture.headers()["content-type"], "image/jpeg");
    const body = await picture.body();
    assert.equal(body[0], 0xff);
    assert.equal(body[1], 0xd8);
    await page.close();
});
