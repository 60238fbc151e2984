// Incremental reader of a multipart/x-mixed-replace picture stream. The service writes, for
// every picture, a boundary line, headers with a Content-Length, a blank line and exactly that
// many bytes, and never a closing boundary. Reading the stream ourselves (rather than leaving it
// to an <img>) tells the page the moment each picture arrives, which is what a stall sign needs.

const MAX_HEADER_BYTES = 16 * 1024;
const MAX_PART_BYTES = 64 * 1024 * 1024;

const encoder = new TextEncoder();
const decoder = new TextDecoder("latin1");

// The boundary parameter of a Content-Type value; the service sends "--myboundary".
export function boundaryOf(contentType) {
    const m = /boundary=("([^"]*)"|[^;\s]+)/i.exec(contentType || "");
    if (!m)
        return null;
    return m[2] !== undefined ? m[2] : m[1];
}

function indexOf(haystack, needle, from, end) {
    const last = end - needle.length;
    outer: for (let i = Math.max(from, 0); i <= last; i++) {
        for (let j = 0; j < needle.length; j++) {
            if (haystack[i + j] !== needle[j])
                continue outer;
        }
        return i;
    }
    return -1;
}

function parseHeaders(text) {
    const headers = {};
    for (const line of text.split(/\r?\n/)) {
        const colon = line.indexOf(":");
        if (colon <= 0)
            continue;
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    return headers;
}

export class MultipartReader {
    // onPart({headers, body}) is called for every complete part; body is a Uint8Array copy.
    // The delimiter is found by searching for the boundary text itself, so lines written as the
    // boundary or as "--" followed by it are both accepted.
    constructor(boundary, onPart) {
        this.boundary = encoder.encode(boundary || "--myboundary");
        this.onPart = onPart;
        this.buffer = new Uint8Array(64 * 1024);
        this.start = 0;
        this.end = 0;
        this.state = "seek"; // seek | headers | body | until-boundary
        this.headers = null;
        this.length = 0;
        this.resyncs = 0; // parts dropped because their framing made no sense
    }

    push(chunk) {
        this.append(chunk);
        while (this.step()) {
            // keep going while a step makes progress
        }
        this.compact();
    }

    append(chunk) {
        const need = this.end + chunk.length;
        if (need > this.buffer.length) {
            const used = this.end - this.start;
            let size = this.buffer.length;
            while (size < used + chunk.length)
                size *= 2;
            const grown = new Uint8Array(size);
            grown.set(this.buffer.subarray(this.start, this.end));
            this.buffer = grown;
            this.end = used;
            this.start = 0;
        }
        this.buffer.set(chunk, this.end);
        this.end += chunk.length;
    }

    compact() {
        if (this.start === 0)
            return;
        if (this.start === this.end) {
            this.start = this.end = 0;
            return;
        }
        if (this.start > this.buffer.length / 2) {
            this.buffer.copyWithin(0, this.start, this.end);
            this.end -= this.start;
            this.start = 0;
        }
    }

    // One state transition; false when more bytes are needed.
    step() {
        const b = this.buffer;
        if (this.state === "seek") {
            const at = indexOf(b, this.boundary, this.start, this.end);
            if (at < 0) {
                // Keep only what could be the beginning of a boundary.
                this.start = Math.max(this.start, this.end - this.boundary.length + 1);
                return false;
            }
            const lf = indexOf(b, [ 0x0a ], at + this.boundary.length, this.end);
            if (lf < 0)
                return false;
            this.start = lf + 1;
            this.state = "headers";
            return true;
        }
        if (this.state === "headers") {
            let stop = indexOf(b, [ 0x0d, 0x0a, 0x0d, 0x0a ], this.start, this.end);
            let skip = 4;
            const bare = indexOf(b, [ 0x0a, 0x0a ], this.start, this.end);
            if (bare >= 0 && (stop < 0 || bare < stop)) {
                stop = bare;
                skip = 2;
            }
            if (stop < 0) {
                if (this.end - this.start > MAX_HEADER_BYTES)
                    this.resync();
                return false;
            }
            this.headers = parseHeaders(decoder.decode(b.subarray(this.start, stop)));
            this.start = stop + skip;
            const length = Number(this.headers["content-length"]);
            if (Number.isInteger(length) && length >= 0 && length <= MAX_PART_BYTES) {
                this.length = length;
                this.state = "body";
            } else {
                this.state = "until-boundary";
            }
            return true;
        }
        if (this.state === "body") {
            if (this.end - this.start < this.length)
                return false;
            const body = b.slice(this.start, this.start + this.length);
            this.start += this.length;
            this.state = "seek";
            this.onPart({headers : this.headers, body});
            return true;
        }
        // until-boundary: a part without a length ends where the next boundary begins.
        const at = indexOf(b, this.boundary, this.start, this.end);
        if (at < 0) {
            if (this.end - this.start > MAX_PART_BYTES)
                this.resync();
            return false;
        }
        let stop = at;
        // A boundary written as "--" followed by the boundary text leaves its dashes behind.
        while (stop > this.start && b[stop - 1] === 0x2d && at - stop < 2)
            stop--;
        while (stop > this.start && (b[stop - 1] === 0x0a || b[stop - 1] === 0x0d))
            stop--;
        const body = b.slice(this.start, stop);
        this.start = at;
        this.state = "seek";
        this.onPart({headers : this.headers, body});
        return true;
    }

    resync() {
        this.resyncs++;
        this.start = this.end;
        this.state = "seek";
    }
}
