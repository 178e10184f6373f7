// What the player knows of a swell file without decoding it: the trailer after the
// stream's tail (found from the end of the file), the GOP index it holds, and the
// prefix of a block that decoding it at a byte budget needs.

export const END_RECORD_BYTES = 16;
export const TRAILER_MAGIC = 'swlT';
export const TRAILER_VERSION = 1;
export const TAG = { layout: 1, frameRate: 2, frameCount: 3, pictureSize: 4, gopIndex: 5, aspect: 6, colourRange: 7 };
export const FRAMES_PER_GOP = 16;
export const STREAM_HEADER_BYTES = 16;

// Bytes from a block's start that a decoder stopping at `budget` may fetch: at most
// the header's fetches or the budget, plus one coding step (the library's bound).
export function bytesForBudget(length, budget) {
    return Math.min(length, Math.max(budget, 27) + 148);
}

// The largest budget whose prefix fits in `bytes` of a block of `length` bytes at
// most `stored`, or null when not even the smallest fits.
export function budgetForBytes(length, bytes, stored) {
    if (bytes >= length) return stored;
    if (bytes < 175) return null;
    return Math.min(stored, bytes - 148);
}

const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c >>> 0;
    }
    return table;
})();

// CRC-32 with zlib's polynomial.
export function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

// The records' length from a file's last 16 bytes, or null when they are no end record.
export function readEndRecord(end) {
    if (end.length !== END_RECORD_BYTES) return null;
    const view = new DataView(end.buffer, end.byteOffset, end.length);
    const magic = String.fromCharCode(...end.subarray(12, 16));
    if (magic !== TRAILER_MAGIC) return null;
    return { recordsLength: view.getUint32(0, true), crc: view.getUint32(4, true),
             version: view.getUint16(8, true), zero: view.getUint16(10, true) };
}

// The trailer's fields from its records; throws with what is wrong when they do not
// check (CRC, version, a record running past the end).
export function readTrailer(records, endRecord) {
    if (endRecord.version !== TRAILER_VERSION) throw new Error(`trailer version ${endRecord.version} is not known`);
    if (crc32(records) !== endRecord.crc) throw new Error('the trailer is damaged (CRC)');
    const view = new DataView(records.buffer, records.byteOffset, records.length);
    const trailer = {};
    for (let at = 0; at < records.length;) {
        if (at + 6 > records.length) throw new Error('the trailer is truncated');
        const tag = view.getUint16(at, true), length = view.getUint32(at + 2, true);
        const start = at + 6;
        at = start + length;
        if (at > records.length) throw new Error('the trailer is truncated');
        const u32 = i => view.getUint32(start + 4 * i, true);
        if (tag === TAG.layout && length >= 1) trailer.layout = records[start];
        else if (tag === TAG.frameRate && length >= 8) trailer.frameRate = [u32(0), u32(1)];
        else if (tag === TAG.frameCount && length >= 4) trailer.frameCount = u32(0);
        else if (tag === TAG.pictureSize && length >= 8) trailer.size = { width: u32(0), height: u32(1) };
        else if (tag === TAG.aspect && length >= 8) trailer.aspect = [u32(0), u32(1)];
        else if (tag === TAG.colourRange && length >= 1) trailer.fullRange = records[start] === 1;
        else if (tag === TAG.gopIndex) {
            const blocks = [];
            for (let i = start; i + 12 <= at; i += 12) {
                const offset = view.getUint32(i, true) + 4294967296 * view.getUint32(i + 4, true);
                blocks.push({ offset, length: view.getUint32(i + 8, true) });
            }
            trailer.index = blocks;
        }
    }
    return trailer;
}

// A trailer's bytes for the given fields (what the encoder appends after the tail).
export function writeTrailer({ layout, frameRate, frameCount, size, index, fullRange }) {
    const records = [];
    const record = (tag, body) => {
        const head = new Uint8Array(6);
        new DataView(head.buffer).setUint16(0, tag, true);
        new DataView(head.buffer).setUint32(2, body.length, true);
        records.push(head, body);
    };
    const u32s = values => {
        const body = new Uint8Array(4 * values.length);
        values.forEach((v, i) => new DataView(body.buffer).setUint32(4 * i, v, true));
        return body;
    };
    if (layout !== undefined) record(TAG.layout, Uint8Array.of(layout));
    if (frameRate) record(TAG.frameRate, u32s(frameRate));
    if (frameCount !== undefined) record(TAG.frameCount, u32s([frameCount]));
    if (size) record(TAG.pictureSize, u32s([size.width, size.height]));
    if (index) {
        const body = new Uint8Array(12 * index.length);
        const view = new DataView(body.buffer);
        index.forEach((b, i) => {
            view.setUint32(12 * i, b.offset % 4294967296, true);
            view.setUint32(12 * i + 4, Math.floor(b.offset / 4294967296), true);
            view.setUint32(12 * i + 8, b.length, true);
        });
        record(TAG.gopIndex, body);
    }
    if (fullRange !== undefined) record(TAG.colourRange, Uint8Array.of(fullRange ? 1 : 0));
    const total = records.reduce((n, r) => n + r.length, 0);
    const bytes = new Uint8Array(total + END_RECORD_BYTES);
    let at = 0;
    for (const r of records) { bytes.set(r, at); at += r.length; }
    const end = new DataView(bytes.buffer, total);
    end.setUint32(0, total, true);
    end.setUint32(4, crc32(bytes.subarray(0, total)), true);
    end.setUint16(8, TRAILER_VERSION, true);
    end.setUint16(10, 0, true);
    bytes.set([...TRAILER_MAGIC].map(ch => ch.charCodeAt(0)), total + 12);
    return bytes;
}

// The blocks of a bare stream from its patch bytes: block k's length is the stored
// budget plus its patch byte minus 128, and block k + 1 starts where it ends.
export async function walkBlocks(readByte, gopCount, budget) {
    const blocks = [];
    let offset = 0;
    for (let k = 0; k < gopCount; k++) {
        const patch = await readByte(offset);
        const length = budget + patch - 128;
        blocks.push({ offset, length });
        offset += length;
    }
    return blocks;
}
