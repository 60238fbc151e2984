// Pictures from the service: MJPEG streams read part by part (so the page knows when a stream
// stalls and can reconnect it), single JPEG snapshots, the picture messages of the "/pictures"
// WebSocket, and a painter that draws the newest picture into a canvas.
//
// Every stream holds one of the browser's six connections to the service for as long as it
// runs, so the pages keep their streams few and show further pictures as snapshots.

import {boundaryOf, MultipartReader} from "./multipart.js";

const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;

function pause(ms, holder) {
    return new Promise((resolve) => {
        holder.wake = resolve;
        holder.timer = setTimeout(resolve, ms);
    });
}

// What went wrong with a fetch, in words: the browser reports an unreachable service only as a
// TypeError with a generic text.
function failureText(e) {
    if (e && e.name === "TypeError")
        return "the service cannot be reached";
    return (e && e.message) || String(e);
}

// One MJPEG stream that keeps itself connected.
// Listeners: onFrame(blob, info) with info {count, at, timestamp}; onState(state, detail) with
// state one of "connecting", "waiting" (connected, no picture yet), "live", "stalled" (no new
// picture for stallMs), "retrying", "stopped".
export class MjpegSource {
    constructor(path, listeners = {}, {stallMs = 3000, reconnectAfterMs = 15000} = {}) {
        this.path = path;
        this.listeners = listeners;
        this.stallMs = stallMs;
        this.reconnectAfterMs = reconnectAfterMs;
        this.state = "stopped";
        this.stopped = true;
        this.count = 0;
        this.lastFrameAt = 0;
        this.connectedAt = 0;
        this.retryMs = RETRY_FIRST_MS;
        this.controller = null;
        this.abortReason = "";
        this.sleeper = {};
        this.watchdog = null;
    }

    start() {
        if (!this.stopped)
            return;
        this.stopped = false;
        this.watchdog = setInterval(() => this.check(), 250);
        this.run();
    }

    stop() {
        if (this.stopped)
            return;
        this.stopped = true;
        clearInterval(this.watchdog);
        if (this.controller)
            this.controller.abort();
        clearTimeout(this.sleeper.timer);
        if (this.sleeper.wake)
            this.sleeper.wake();
        this.setState("stopped");
    }

    setState(state, detail = "") {
        if (this.state === state && state !== "retrying")
            return;
        this.state = state;
        if (this.listeners.onState)
            this.listeners.onState(state, detail);
    }

    async run() {
        while (!this.stopped) {
            const controller = new AbortController();
            this.controller = controller;
            this.abortReason = "";
            let gotPicture = false;
            let reason = "the stream ended";
            this.setState("connecting");
            try {
                const response =
                    await fetch(this.path, {cache : "no-store", signal : controller.signal});
                if (!response.ok)
                    throw new Error(`HTTP ${response.status} ${response.statusText}`);
                const type = response.headers.get("content-type") || "";
                if (!/multipart/i.test(type))
                    throw new Error(`not a picture stream (${type})`);
                const reader = new MultipartReader(boundaryOf(type), (part) => {
                    gotPicture = true;
                    this.picture(part);
                });
                this.connectedAt = Date.now();
                this.lastFrameAt = 0;
                this.setState("waiting");
                const body = response.body.getReader();
                for (;;) {
                    const {done, value} = await body.read();
                    if (done)
                        break;
                    reader.push(value);
                }
            } catch (e) {
                reason = this.abortReason || failureText(e);
            }
            if (this.stopped)
                break;
            if (gotPicture)
                this.retryMs = RETRY_FIRST_MS;
            const wait = this.retryMs;
            this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
            this.setState("retrying", `${reason}; reconnecting in ${(wait / 1000).toFixed(1)} s`);
            await pause(wait, this.sleeper);
        }
    }

    picture(part) {
        this.count++;
        this.lastFrameAt = Date.now();
        this.setState("live");
        if (this.listeners.onFrame) {
            const blob = new Blob([ part.body ], {type : "image/jpeg"});
            this.listeners.onFrame(blob, {
                count : this.count,
                at : this.lastFrameAt,
                timestamp : Number(part.headers["x-timestamp"]),
            });
        }
    }

    check() {
        if (!["waiting", "live", "stalled"].includes(this.state))
            return;
        const since = this.lastFrameAt || this.connectedAt;
        const quiet = Date.now() - since;
        if (quiet > this.reconnectAfterMs && this.controller) {
            // A stream can also hang on a connection the service has long forgotten.
            this.abortReason = `no picture for ${Math.round(quiet / 1000)} s`;
            this.controller.abort();
        } else if (quiet > this.stallMs && this.state !== "stalled") {
            this.setState("stalled", `no new picture for ${Math.round(quiet / 1000)} s`);
        }
    }
}

// One JPEG picture; the service answers a single-picture request with the next picture it
// draws. Resolves with a Blob, rejects on failure or after timeoutMs.
export async function fetchSnapshot(path, timeoutMs = 5000) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
        const response = await fetch(path, {cache : "no-store", signal : controller.signal});
        if (!response.ok)
            throw new Error(`HTTP ${response.status} ${response.statusText}`);
        const bytes = new Uint8Array(await response.arrayBuffer());
        if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) {
            throw new Error("the answer is not a JPEG picture");
        }
        return new Blob([ bytes ], {type : "image/jpeg"});
    } catch (e) {
        if (controller.signal.aborted)
            throw new Error("no picture in time");
        throw new Error(failureText(e));
    } finally {
        clearTimeout(timer);
    }
}

// One binary message of the "/pictures" WebSocket (docs/pictures.md): the name's length in one
// byte, the picture name, then the JPEG bytes. Returns {name, jpeg} with jpeg a view into the
// message, or null for a message that is not one.
export function readPictureMessage(buffer) {
    const bytes = new Uint8Array(buffer);
    if (bytes.length < 1)
        return null;
    const length = bytes[0];
    if (length === 0 || bytes.length < 1 + length)
        return null;
    const name = new TextDecoder().decode(bytes.subarray(1, 1 + length));
    return {name, jpeg : bytes.subarray(1 + length)};
}

// The subscription message for a list of picture names.
export function subscriptionText(names) { return names.join(" "); }

// Draws pictures into a canvas, always the newest: while one is being decoded, later ones
// replace each other and only the last is drawn.
export class FramePainter {
    constructor(canvas, onPaint = null) {
        this.canvas = canvas;
        this.context = canvas.getContext("2d");
        this.onPaint = onPaint;
        this.pending = null;
        this.busy = false;
        this.painted = 0;
        this.failed = 0;
    }

    show(blob) {
        this.pending = blob;
        if (!this.busy)
            this.drain();
    }

    async drain() {
        this.busy = true;
        while (this.pending) {
            const blob = this.pending;
            this.pending = null;
            try {
                const bitmap = await createImageBitmap(blob);
                if (this.canvas.width !== bitmap.width || this.canvas.height !== bitmap.height) {
                    this.canvas.width = bitmap.width;
                    this.canvas.height = bitmap.height;
                }
                this.context.drawImage(bitmap, 0, 0);
                bitmap.close();
                this.painted++;
                if (this.onPaint)
                    this.onPaint(this.painted);
            } catch {
                this.failed++;
            }
        }
        this.busy = false;
    }
}
