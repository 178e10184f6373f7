// Appends a trailer to a bare swell stream (layout, frame rate, frame count, picture
// size and the GOP index, from `swell info --json`), unless it already ends in one:
//   node add_trailer.mjs SWELL STREAM 420|422 FPS_NUM FPS_DEN FRAMES
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { writeTrailer, readEndRecord, END_RECORD_BYTES } from '../../web/swell_stream.mjs';

const [swell, file, layout, num, den, frames] = process.argv.slice(2);
const bytes = fs.readFileSync(file);
if (bytes.length >= END_RECORD_BYTES && readEndRecord(new Uint8Array(bytes.subarray(bytes.length - END_RECORD_BYTES))))
    process.exit(0);
const info = JSON.parse(execFileSync(swell, ['info', file, '--json']));
fs.appendFileSync(file, writeTrailer({
    layout: layout === '422' ? 1 : 0, frameRate: [Number(num), Number(den)], frameCount: Number(frames),
    size: { width: info.width, height: info.height }, index: info.gops.map(g => ({ offset: g.offset, length: g.length })),
}));
