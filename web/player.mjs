// The player: reads the trailer from the end of the file, fetches each GOP's prefix
// for its budget with Range requests, decodes GOPs in several workers at once and
// shows the frames at the recorded frame rate. The budget of every GOP is chosen from
// the measured throughput and the buffer level (or fixed); a GOP whose prefix has
// not fully arrived when it is due is decoded at the budget that did arrive.
import { bytesForBudget, budgetForBytes, readEndRecord, readTrailer, walkBlocks, FRAMES_PER_GOP,
         END_RECORD_BYTES, STREAM_HEADER_BYTES } from './swell_stream.mjs';
import { Renderer } from './renderer.mjs';

// A failure the viewer reads, in plain words.
export class Player_Error extends Error {}

const TRAILER_GUESS_BYTES = 4096;  // one suffix request holds the trailer of most files
const SMALLEST_PREFIX = bytesForBudget(Infinity, 1);

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// One decoder instance per worker; a job goes to the first idle worker.
class Worker_Pool {
    constructor(count, wasmBase) {
        this.workers = [];
        this.idle = [];
        this.waiting = [];
        this.replies = new Map();
        this.nextId = 1;
        // The decoder is compiled once, here, and every worker instantiates that one
        // module: the engine's optimised code, compiled as the first GOPs warm it up,
        // then serves all the workers. Without it (null) a worker loads its own.
        const compiled = fetch(new URL(`${wasmBase}swell_decoder.wasm`, import.meta.url))
            .then(response => (response.ok ? response.arrayBuffer() : null))
            .then(bytes => bytes && WebAssembly.compile(bytes))
            .catch(() => null);
        for (let i = 0; i < count; i++) {
            const worker = new Worker(new URL(`worker.js?wasm=${encodeURIComponent(wasmBase)}`, import.meta.url));
            compiled.then(module => worker.postMessage({ type: 'module', module }));
            worker.onmessage = ({ data }) => {
                const reply = this.replies.get(data.id);
                this.replies.delete(data.id);
                this.release(worker);
                if (data.error) reply.reject(Object.assign(new Error(data.error), { status: data.status }));
                else reply.resolve(data);
            };
            worker.onerror = event => {
                event.preventDefault();
                for (const reply of this.replies.values()) reply.reject(new Error('a decoder worker failed to start'));
                this.replies.clear();
            };
            this.workers.push(worker);
            this.idle.push(worker);
        }
    }
    release(worker) {
        const next = this.waiting.shift();
        if (next) this.send(worker, next);
        else this.idle.push(worker);
    }
    send(worker, job) {
        this.replies.set(job.message.id, job);
        worker.postMessage(job.message, job.transfer);
    }
    run(message, transfer = []) {
        return new Promise((resolve, reject) => {
            const job = { message: { ...message, id: this.nextId++ }, transfer, resolve, reject };
            const worker = this.idle.shift();
            if (worker) this.send(worker, job);
            else this.waiting.push(job);
        });
    }
    each(message) {
        return Promise.all(this.workers.map(worker => new Promise((resolve, reject) => {
            this.idle = this.idle.filter(w => w !== worker);
            this.send(worker, { message: { ...message, id: this.nextId++ }, transfer: [], resolve, reject });
        })));
    }
    close() {
        for (const worker of this.workers) worker.terminate();
    }
}

// Throughput of recent fetches, bytes per second: the mean over the last few, or the
// last alone when it is lower, so that a drop counts at once.
class Throughput {
    constructor() { this.samples = []; }
    add(bytes, seconds) {
        if (bytes <= 0 || seconds <= 0) return;
        this.samples.push({ bytes, seconds });
        if (this.samples.length > 4) this.samples.shift();
    }
    estimate() {
        if (this.samples.length === 0) return null;
        const bytes = this.samples.reduce((n, s) => n + s.bytes, 0);
        const seconds = this.samples.reduce((n, s) => n + s.seconds, 0);
        const last = this.samples[this.samples.length - 1];
        return Math.min(bytes / seconds, last.bytes / last.seconds);
    }
}

function plainError(error, what) {
    if (error instanceof Player_Error) return error;
    if (error.name === 'AbortError') return error;
    return new Player_Error(`Network failure while fetching ${what}: the server could not be reached or ` +
                            `the connection broke (${error.message}).`);
}

export class Player {
    // options: url, layout, fps ([n, d]), size ({width, height}), workers, fixedKbps,
    // maxArea / maxSize, md5, bufferSeconds, wasmBase; on: callbacks {state, error}.
    constructor(canvas, options, on = {}) {
        this.canvas = canvas;
        this.options = options;
        this.on = on;
        this.throughput = new Throughput();
        this.generation = 0;
        this.bytesFetched = 0;
        this.report = { gops: {}, frames: [], requests: [], errors: [], seeks: [] };
        this.history = [];          // {t, budgetKbps, throughputKbps} per fetched GOP
        this.decodeTimes = [];      // {t, frames} of recent decodes
        this.decodeMs = 20;
        this.fixedKbps = options.fixedKbps ?? null;
        this.playing = false;
        this.ended = false;
    }

    // Range request of [start, end] (a suffix of -end bytes when start is null).
    async fetchRange(start, end, what, init = {}) {
        const range = start === null ? `bytes=-${end}` : `bytes=${start}-${end}`;
        let response;
        try {
            response = await fetch(this.options.url, { ...init, headers: { Range: range }, cache: 'no-store' });
        } catch (error) {
            throw plainError(error, what);
        }
        if (response.status === 200) {
            response.body?.cancel().catch(() => {});
            throw new Player_Error('The server does not support Range requests (it sent the whole file when ' +
                                   'asked for a part), so this player cannot fetch the stream at a rate.');
        }
        if (response.status === 404) throw new Player_Error(`The file ${this.options.url} was not found (404).`);
        if (response.status === 416 && start === null) return { response: null, total: 0 };
        if (response.status !== 206)
            throw new Player_Error(`The server answered ${response.status} ${response.statusText} for ${what}.`);
        const total = Number((response.headers.get('Content-Range') || '').split('/')[1]);
        return { response, total };
    }

    async fetchBytes(start, end, what) {
        const { response, total } = await this.fetchRange(start, end, what);
        if (!response) return { bytes: new Uint8Array(0), total };
        let bytes;
        try {
            bytes = new Uint8Array(await response.arrayBuffer());
        } catch (error) {
            throw plainError(error, what);
        }
        this.bytesFetched += bytes.length;
        this.report.requests.push({ start, end, bytes: bytes.length, what });
        return { bytes, total };
    }

    // The trailer, the stream header and the GOP index; then playback, unless paused.
    async open() {
        const o = this.options;
        this.pool = new Worker_Pool(o.workers, o.wasmBase);
        try {
            await this.pool.each({ type: 'open', maxArea: o.maxArea });
        } catch (error) {
            throw new Player_Error(`The decoder could not start: ${error.message}.`);
        }
        const { bytes: tail, total } = await this.fetchBytes(null, TRAILER_GUESS_BYTES, 'the end of the file');
        this.fileSize = total;
        let trailer = null, trailerProblem = 'it has no trailer';
        const end = tail.length >= END_RECORD_BYTES ? readEndRecord(tail.subarray(tail.length - END_RECORD_BYTES)) : null;
        if (end) {
            try {
                let records;
                if (end.recordsLength + END_RECORD_BYTES <= tail.length) {
                    records = tail.subarray(tail.length - END_RECORD_BYTES - end.recordsLength,
                                            tail.length - END_RECORD_BYTES);
                } else {
                    const first = total - END_RECORD_BYTES - end.recordsLength;
                    if (first < 0) throw new Error('the trailer is longer than the file');
                    records = (await this.fetchBytes(first, total - END_RECORD_BYTES - 1, 'the trailer')).bytes;
                }
                trailer = readTrailer(records, end);
            } catch (error) {
                if (error instanceof Player_Error) throw error;
                trailerProblem = error.message;
            }
        }
        if (!trailer && (o.layout === undefined || !o.fps))
            throw new Player_Error(`${o.url} is not a swell stream this player can play: ${trailerProblem}. A bare ` +
                                   'stream plays when the page is told its layout and frame rate (add ' +
                                   '?layout=420&fps=25 to the address).');
        this.trailer = trailer || {};
        this.layout = o.layout ?? this.trailer.layout ?? 0;
        this.frameRate = o.fps ?? this.trailer.frameRate ?? [25, 1];
        this.fps = this.frameRate[0] / this.frameRate[1];
        this.gopSeconds = FRAMES_PER_GOP / this.fps;

        this.head = (await this.fetchBytes(0, STREAM_HEADER_BYTES - 1, 'the stream header')).bytes;
        let info;
        try {
            info = (await this.pool.run({ type: 'info', head: this.head.slice().buffer })).info;
        } catch (error) {
            throw new Player_Error(`${o.url} is not a swell stream: its first bytes are no stream header ` +
                                   `(${error.message}).`);
        }
        this.info = info;
        if (o.maxArea > 0 && info.width * info.height > o.maxArea)
            throw new Player_Error(`The picture is ${info.width}x${info.height}, larger than this player's limit ` +
                                   `of ${o.maxSize.width}x${o.maxSize.height}; it is not played.`);
        const size = o.size ?? this.trailer.size ?? { width: info.width, height: info.height };
        this.width = Math.min(size.width, info.width);
        this.height = Math.min(size.height, info.height);
        if (this.trailer.index && this.trailer.index.length === info.gopCount) {
            this.blocks = this.trailer.index;
        } else {
            this.blocks = await walkBlocks(
                async offset => (await this.fetchBytes(offset, offset, 'a patch byte')).bytes[0] ?? 0,
                info.gopCount, info.budget);
        }
        this.frameCount = Math.min(o.frames ?? this.trailer.frameCount ?? info.gopCount * FRAMES_PER_GOP,
                                   info.gopCount * FRAMES_PER_GOP);
        this.renderer = new Renderer(this.canvas);
        this.renderer.configure({ width: this.width, height: this.height, layout: this.layout,
                                  fullRange: this.trailer.fullRange === true });
        this.report.stream = { width: this.width, height: this.height, layout: this.layout, fps: this.frameRate,
                               gops: info.gopCount, frames: this.frameCount, storedBudget: info.budget,
                               blocks: this.blocks, colour: this.renderer.colour, fileSize: total };
        this.startAt(0, o.autoplay !== false);
        this.tick = this.tick.bind(this);
        requestAnimationFrame(this.tick);
        this.deadlineTimer = setInterval(() => this.checkDeadline(), 10);
    }

    // Playback from the start of GOP `gop`: nothing before it is fetched.
    startAt(gop, play = true) {
        this.generation += 1;
        this.current?.controller.abort();
        this.current = null;
        this.decoded = new Map();
        this.nextFetch = gop;
        this.playFrame = gop * FRAMES_PER_GOP;
        this.clock = null;          // starts when the first GOP is decoded
        this.playing = play;
        this.ended = false;
        if (play) this.fetchLoop(this.generation).catch(error => this.fail(error));
    }

    seek(gop) {
        gop = Math.max(0, Math.min(this.info.gopCount - 1, gop));
        this.report.seeks.push({ gop, request: this.report.requests.length });
        this.startAt(gop, true);
    }

    play() {
        if (this.playing) return;
        if (this.ended) return this.startAt(0, true);
        this.startAt(Math.floor(this.playFrame / FRAMES_PER_GOP), true);
    }

    pause() {
        this.generation += 1;
        this.current?.controller.abort();
        this.playing = false;
        this.clock = null;
    }

    fail(error) {
        if (error.name === 'AbortError') return;
        this.report.errors.push(error.message);
        this.pause();
        this.on.error?.(error instanceof Player_Error ? error : new Player_Error(error.message));
    }

    // Seconds of video fetched ahead of the frame on screen.
    bufferSeconds() {
        return Math.max(0, (this.nextFetch * FRAMES_PER_GOP - this.playFrame) / this.fps);
    }

    // When GOP `gop`'s first frame is due on screen (performance.now() ms), Infinity
    // before the clock runs.
    dueTime(gop) {
        if (!this.clock) return Infinity;
        return this.clock.base + (gop * FRAMES_PER_GOP - this.clock.frame) / this.fps * 1000;
    }

    chooseBudget() {
        const stored = this.info.budget;
        let prefix;
        if (this.fixedKbps !== null) {
            return Math.max(1, Math.min(stored, Math.floor(this.fixedKbps * 125 * this.gopSeconds)));
        }
        const rate = this.throughput.estimate();
        if (rate === null) {
            prefix = stored / 4;   // nothing measured yet: a quarter of the stored budget
        } else {
            // Fill the buffer when it is low, keep it when it is full.
            const share = this.bufferSeconds() < this.gopSeconds ? 0.5 : 0.8;
            prefix = rate * this.gopSeconds * share;
        }
        return Math.max(1, Math.min(stored, Math.floor(prefix) - (SMALLEST_PREFIX - 1)));
    }

    async fetchLoop(generation) {
        const target = this.options.bufferSeconds ?? Math.max(3 * this.gopSeconds, 1.5);
        while (generation === this.generation && this.nextFetch < this.info.gopCount) {
            if (this.bufferSeconds() >= target) {
                await sleep(10);
                continue;
            }
            const gop = this.nextFetch;
            const budget = this.chooseBudget();
            const block = this.blocks[gop];
            const want = bytesForBudget(block.length, budget);
            const fetched = await this.fetchPrefix(gop, block, want, generation);
            if (generation !== this.generation) return;
            this.nextFetch = gop + 1;
            this.throughput.add(fetched.bytes.length, fetched.seconds);
            const used = fetched.cut ? budgetForBytes(block.length, fetched.bytes.length, this.info.budget) : budget;
            const rate = this.throughput.estimate();
            this.history.push({ t: performance.now(), gop, budgetKbps: (used ?? 0) * 8 / this.gopSeconds / 1000,
                                throughputKbps: rate === null ? null : rate * 8 / 1000 });
            if (used === null) {
                this.report.gops[gop] = { budget: null, partial: true, arrived: fetched.bytes.length };
                this.decoded.set(gop, { missing: true });
                continue;
            }
            this.decode(gop, fetched.bytes.subarray(0, bytesForBudget(block.length, used)), used, block.length,
                        fetched.cut, generation);
        }
    }

    // The prefix as it arrives; cut when its GOP is due and enough has arrived.
    async fetchPrefix(gop, block, want, generation) {
        const controller = new AbortController();
        const buffer = new Uint8Array(want);
        const started = performance.now();
        const current = { gop, controller, received: 0, cut: false };
        this.current = current;
        let received = 0;
        try {
            const { response } = await this.fetchRange(block.offset, block.offset + want - 1, `GOP ${gop}`,
                                                       { signal: controller.signal });
            const reader = response.body.getReader();
            for (;;) {
                const { done, value } = await reader.read();
                if (done) break;
                const count = Math.min(value.length, want - received);
                buffer.set(value.subarray(0, count), received);
                received += count;
                current.received = received;
                this.bytesFetched += value.length;
            }
        } catch (error) {
            // Cut at its deadline: what arrived is decoded. Stopped by a seek or a pause:
            // the caller sees the new generation and drops it.
            if (error.name !== 'AbortError') throw plainError(error, `GOP ${gop}`);
        } finally {
            if (this.current === current) this.current = null;
        }
        this.report.requests.push({ start: block.offset, end: block.offset + want - 1, bytes: received,
                                    what: `GOP ${gop}`, cut: current.cut });
        return { bytes: buffer.subarray(0, received), cut: current.cut || received < want,
                 seconds: (performance.now() - started) / 1000 };
    }

    checkDeadline() {
        const current = this.current;
        if (!current || current.cut) return;
        const margin = 1.5 * this.decodeMs + 30;
        if (performance.now() + margin >= this.dueTime(current.gop) && current.received >= SMALLEST_PREFIX) {
            current.cut = true;
            current.controller.abort();
        }
    }

    async decode(gop, bytes, budget, length, partial, generation) {
        const started = performance.now();
        let reply;
        try {
            const block = bytes.slice().buffer;
            reply = await this.pool.run({ type: 'decode', head: this.head.slice().buffer, layout: this.layout, gop,
                                          block, length, budget, width: this.width, height: this.height,
                                          md5: this.options.md5 === true }, [block]);
        } catch (error) {
            if (generation !== this.generation) return;
            const limit = /limits/.test(error.message);
            return this.fail(new Player_Error(limit
                ? `The picture is larger than this player's limit; it is not played.`
                : `GOP ${gop} could not be decoded: ${error.message}.`));
        }
        if (generation !== this.generation) return;
        this.decodeMs = 0.7 * this.decodeMs + 0.3 * reply.ms;
        this.decodeTimes.push({ t: performance.now(), frames: FRAMES_PER_GOP });
        this.report.gops[gop] = { budget, partial, md5s: reply.md5s, decodeMs: reply.ms,
                                  waitedMs: performance.now() - started };
        this.decoded.set(gop, { frames: new Uint8Array(reply.frames), frameBytes: reply.frameBytes, budget });
    }

    // Shows the frame that is due; waits (the clock held) when its GOP is not decoded.
    tick(now) {
        requestAnimationFrame(this.tick);
        now = performance.now();
        if (!this.playing || this.ended) return;
        const gopOf = frame => Math.floor(frame / FRAMES_PER_GOP);
        if (!this.clock) {
            if (!this.decoded.has(gopOf(this.playFrame))) return;
            this.clock = { base: now, frame: this.playFrame, origin: now, originFrame: this.playFrame };
        }
        const due = this.clock.frame + Math.floor((now - this.clock.base) / 1000 * this.fps);
        let shown = null;
        while (this.playFrame <= due && this.playFrame < this.frameCount) {
            const gop = gopOf(this.playFrame);
            const entry = this.decoded.get(gop);
            if (!entry) {
                // Late: hold the clock so that this frame is due when it arrives.
                this.clock.base = now;
                this.clock.frame = this.playFrame;
                break;
            }
            const scheduled = this.clock.origin + (this.playFrame - this.clock.originFrame) / this.fps * 1000;
            this.report.frames.push({ frame: this.playFrame, lateMs: Math.max(0, now - scheduled -
                                      1000 / this.fps), missing: entry.missing === true });
            if (!entry.missing) shown = { entry, index: this.playFrame % FRAMES_PER_GOP };
            this.playFrame += 1;
            if (this.playFrame % FRAMES_PER_GOP === 0) this.decoded.delete(gop);
        }
        if (shown) {
            const { entry, index } = shown;
            this.renderer.draw(entry.frames.subarray(index * entry.frameBytes, (index + 1) * entry.frameBytes));
        }
        if (this.playFrame >= this.frameCount) {
            this.ended = true;
            this.playing = false;
        }
    }

    // What the page's readouts show.
    stats() {
        const now = performance.now();
        this.decodeTimes = this.decodeTimes.filter(d => now - d.t < 3000);
        const window = this.decodeTimes.length ? Math.min(3, (now - this.decodeTimes[0].t) / 1000 + 0.5) : 1;
        const rate = this.throughput.estimate();
        return { bufferSeconds: this.bufferSeconds(), decodeFps: this.decodeTimes.reduce((n, d) => n + d.frames, 0) /
                 window, bytesFetched: this.bytesFetched, throughputKbps: rate === null ? null : rate * 8 / 1000,
                 frame: this.playFrame, frameCount: this.frameCount, playing: this.playing, ended: this.ended };
    }
}
