// The WebAssembly decoder against the native one: its vector kernels against the plain
// ones; every frame of every GOP decoded from the prefix that a budget needs equals the
// native whole-stream decode at that budget, for both layouts; and the player's own
// byte handling (trailer, CRC, md5, the prefix formula) against their definitions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeStream, referenceMd5s, programMd5s, md5, webBuild } from './fixtures.mjs';
import { bytesForBudget, budgetForBytes, crc32, readEndRecord, readTrailer, writeTrailer } from '../../web/swell_stream.mjs';

const require = createRequire(import.meta.url);
const { openDecoder } = require('../../web/swell_wasm.js');
const { md5: pageMd5 } = require('../../web/md5.js');
const createModule = require(path.join(webBuild, 'node/swell_decoder.js'));
// Emscripten's glue would fetch() the file, which Node's fetch cannot do with a path.
const wasmBinary = fs.readFileSync(path.join(webBuild, 'node/swell_decoder.wasm'));
const SwellDecoderModule = () => createModule({ wasmBinary });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'swell-wasm-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

test('the SIMD128 kernels give the plain kernels\' bits', () => {
    const run = spawnSync(process.execPath, [path.join(webBuild, 'node/kernel_check.js')], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /chosen at start-up: SIMD128/);
});

test('the decoder the page loads has no fused or relaxed SIMD operations', t => {
    // Binaryen's disassembler comes with Debian's emscripten.
    const wat = spawnSync('wasm-dis', [path.join(webBuild, 'browser/swell_decoder.wasm')],
                          { encoding: 'utf8', maxBuffer: 1 << 28 });
    if (wat.error) return t.skip('wasm-dis is not installed');
    assert.equal(wat.status, 0, wat.stderr);
    assert.match(wat.stdout, /f64x2\.mul/);
    assert.doesNotMatch(wat.stdout, /relaxed|\.fma|\.fms|madd|qfm/);
});

test('the page\'s md5 and CRC-32 give the standard digests', () => {
    for (const length of [0, 1, 55, 56, 63, 64, 65, 1000]) {
        const bytes = Uint8Array.from({ length }, (_, i) => (i * 131 + 7) & 255);
        assert.equal(pageMd5(bytes), md5(bytes), `md5 of ${length} bytes`);
    }
    assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
});

test('a written trailer reads back, and a damaged one is refused', () => {
    const fields = { layout: 1, frameRate: [30000, 1001], frameCount: 17, size: { width: 33, height: 17 },
                     index: [{ offset: 0, length: 9000 }, { offset: 5000000000, length: 5000 }], fullRange: true };
    const bytes = writeTrailer(fields);
    const end = readEndRecord(bytes.subarray(bytes.length - 16));
    assert.equal(end.recordsLength, bytes.length - 16);
    assert.deepEqual(readTrailer(bytes.subarray(0, end.recordsLength), end),
                     { layout: 1, frameRate: [30000, 1001], frameCount: 17, size: { width: 33, height: 17 },
                       index: fields.index, fullRange: true });
    const damaged = bytes.slice(0, end.recordsLength);
    damaged[3] ^= 1;
    assert.throws(() => readTrailer(damaged, end), /CRC/);
    assert.throws(() => readTrailer(bytes.subarray(0, end.recordsLength), { ...end, version: 2 }), /version/);
    assert.equal(readEndRecord(new Uint8Array(16)), null);
});

const streams = [
    { name: 'multi420', width: 96, height: 64, frames: 40, layout: 0, rate: 1.5 },  // partial last GOP
    { name: 'one422', width: 64, height: 48, frames: 16, layout: 1, rate: 2.0 },
];

for (const clip of streams) {
    test(`WebAssembly frames equal the native decoder's: ${clip.name}`, async () => {
        const stream = makeStream(dir, clip);
        const Module = await SwellDecoderModule();
        const decoder = openDecoder(Module, 1920 * 1080);
        const head = stream.bytes.subarray(0, 16);
        const info = decoder.streamInfo(head);
        assert.deepEqual([info.height, info.width, info.gopCount, info.budget],
                         [stream.info.height, stream.info.width, stream.info.gop_count, stream.info.gop_budget]);
        const stored = info.budget;
        // Budgets a player picks: the stored one, any byte count below it, the ones a
        // partly arrived prefix allows, the smallest.
        const lengths = stream.index.map(b => b.length);
        const tables = [
            lengths.map(() => stored),
            lengths.map((_, k) => [stored - 1, 4001, 173][k % 3]),
            lengths.map(length => budgetForBytes(length, Math.floor(length / 3), stored)),
            lengths.map(() => 24),
            lengths.map(() => 1),
        ];
        assert.deepEqual(referenceMd5s(stream, lengths.map(() => 'max')).flat().slice(0, 16 * lengths.length),
                         programMd5s(stream), 'the reference is the fixed program at the stored rate');
        for (const budgets of tables) {
            const expected = referenceMd5s(stream, budgets);
            stream.index.forEach((block, k) => {
                for (const budget of [budgets[k]])
                    assert.equal(decoder.bytesForBudget(block.length, budget), bytesForBudget(block.length, budget));
                const need = bytesForBudget(block.length, budgets[k]);
                const { frames, frameBytes } = decoder.decodeGop({
                    head, layout: clip.layout, gop: k, block: stream.bytes.subarray(block.offset, block.offset + need),
                    length: block.length, budget: budgets[k], width: info.width, height: info.height });
                for (let f = 0; f < 16; f++)
                    assert.equal(md5(frames.subarray(f * frameBytes, (f + 1) * frameBytes)), expected[k][f],
                                 `GOP ${k} frame ${f} at budget ${budgets[k]}`);
            });
        }
        decoder.close();
    });
}

test('a picture over the limit and a stream that is not swell are refused with their messages', async () => {
    const stream = makeStream(dir, { name: 'limit', width: 64, height: 48, frames: 16, layout: 0, rate: 0.5 });
    const Module = await SwellDecoderModule();
    const decoder = openDecoder(Module, 32 * 32);
    const block = stream.bytes.subarray(0, stream.index[0].length);
    assert.throws(() => decoder.decodeGop({ head: block.subarray(0, 16), layout: 0, gop: 0, block,
                                            length: block.length, budget: stream.info.gop_budget, width: 64,
                                            height: 48 }), /limits/);
    assert.throws(() => decoder.streamInfo(new TextEncoder().encode('<html>not a video at all')), /rate|short/);
    decoder.close();
});
