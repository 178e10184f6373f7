// The player in a real browser (the system's chromium, headless) against nginx on a
// loopback port: its frames and budgets against the native decoder, the bytes nginx
// sent, adaptation under throttling, seeking, and the errors a viewer reads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeStream, referenceMd5s, root } from './fixtures.mjs';
import { bytesForBudget } from '../../web/swell_stream.mjs';
import { startServer, startBrowser, openPlayer } from './browser.mjs';

const media = fs.mkdtempSync(path.join(os.tmpdir(), 'swell-media-'));
const streams = {
    multi420: { name: 'multi420', width: 96, height: 64, frames: 40, layout: 0, rate: 1.5 },  // partial last GOP
    // Cropped from the coded 48x32, with swell's own trailer; a partial last GOP.
    odd420: { name: 'odd420', width: 45, height: 29, frames: 20, layout: 0, rate: 2.0 },
    bare422: { name: 'bare422', width: 64, height: 48, frames: 32, layout: 1, rate: 2.0, bare: true },
    // 245759-byte budget, 3.1 Mbit/s at 25 fps: above 2 Mbit/s, far above 0.5.
    wide: { name: 'wide', width: 128, height: 96, frames: 24 * 16, layout: 0, rate: 10 },
};
let server, chromium, browser;

before(async () => {
    for (const [key, clip] of Object.entries(streams)) streams[key] = makeStream(media, clip);
    server = await startServer(media);
    chromium = await startBrowser();
    browser = chromium.browser;
});

after(async () => {
    await chromium?.close();
    await server?.stop();
    fs.rmSync(media, { recursive: true, force: true });
});

const until = (page, predicate, timeout = 30000, ...args) =>
    page.waitForFunction(predicate, { timeout, polling: 50 }, ...args);
const report = page => page.evaluate(() => JSON.parse(JSON.stringify(window.swell.report)));

// Every GOP's frames as the page hashed them, against the native decoder at the budget
// the page reports for that GOP.
function assertFramesMatch(stream, pageReport) {
    const gops = stream.info.gop_count;
    const budgets = Array.from({ length: gops }, (_, k) => pageReport.gops[k]?.budget);
    assert.ok(budgets.every(b => Number.isInteger(b)), `a budget for every GOP: ${budgets}`);
    const expected = referenceMd5s(stream, budgets);
    for (let k = 0; k < gops; k++) assert.deepEqual(pageReport.gops[k].md5s, expected[k], `GOP ${k} at ${budgets[k]}`);
}

test('frames equal the native decoder\'s, GOP by GOP, at the budgets the page chose', async () => {
    const cases = [
        // Automatic rate: budgets of any byte count, a partial last GOP, the trailer's layout.
        { stream: streams.multi420, query: 'src=media/multi420.bin&md5=1&fps=100' },
        // A picture size the format does not take, and the trailer swell encode writes.
        { stream: streams.odd420, query: 'src=media/odd420.bin&md5=1&fps=100' },
        // A bare stream told its layout and frame rate, at a fixed rate.
        { stream: streams.bare422, query: 'src=media/bare422.bin&md5=1&layout=422&fps=100&kbps=200' },
        { stream: streams.bare422, query: 'src=media/bare422.bin&md5=1&layout=422&fps=100' },
    ];
    for (const { stream, query } of cases) {
        const page = await openPlayer(browser, server, query);
        await until(page, () => window.swell.error || window.swell.player.ended);
        const result = await report(page);
        assert.equal(result.errors.length, 0, result.errors.join('; '));
        assert.equal(result.frames.length, stream.frames, 'every real frame shown, no more');
        assertFramesMatch(stream, result);
        await page.close();
    }
});

test('at a fixed rate nginx sends the prefixes for that rate and the trailer, far below the file', async () => {
    const stream = streams.wide;
    const kbps = 400;
    const before = server.requests().length;
    const page = await openPlayer(browser, server, `src=media/wide.bin&kbps=${kbps}&fps=100`);
    await until(page, () => window.swell.error || window.swell.player.ended, 60000);
    const result = await report(page);
    await page.close();
    assert.equal(result.errors.length, 0, result.errors.join('; '));
    const budget = Math.floor(kbps * 125 * 16 / 100);
    assert.ok(Object.values(result.gops).every(g => g.budget === Math.min(budget, stream.info.gop_budget)));
    const prefixes = stream.index.reduce((n, b) => n + bytesForBudget(b.length, budget), 0);
    const sent = server.requests().slice(before).filter(r => r.uri.endsWith('/wide.bin'))
        .reduce((n, r) => n + r.bytes, 0);
    assert.ok(sent <= prefixes + 4096 + 16, `nginx sent ${sent} bytes, the prefixes are ${prefixes}`);
    assert.ok(sent < stream.bytes.length / 4, `nginx sent ${sent} of ${stream.bytes.length} bytes`);
});

test('seeking to a late GOP fetches no block before it', async () => {
    const stream = streams.wide;
    const page = await openPlayer(browser, server, 'src=media/wide.bin&autoplay=0&kbps=800');
    const mark = server.requests().length;
    const target = 17;
    const box = await (await page.$('#timeline')).boundingBox();
    await page.mouse.click(box.x + box.width * (target * 16 + 8) / stream.frames, box.y + box.height / 2);
    await until(page, t => window.swell.report.gops[t] !== undefined && window.swell.player.playFrame > t * 16 + 4,
                20000, target);
    const result = await report(page);
    await page.close();
    assert.deepEqual(result.seeks.map(s => s.gop), [target]);
    const starts = server.requests().slice(mark).filter(r => r.uri.endsWith('/wide.bin'))
        .map(r => Number(/bytes=(\d+)-/.exec(r.range)[1]));
    assert.ok(starts.length > 0);
    assert.ok(starts.every(s => s >= stream.index[target].offset), `ranges from ${starts}`);
    assert.ok(Object.keys(result.gops).every(k => Number(k) >= target));
});

test('budgets follow the throttled bandwidth down and up, and no frame is late by a GOP', async t => {
    const page = await openPlayer(browser, server, 'src=media/wide.bin&autoplay=0');
    await page.setViewport({ width: 1040, height: 560 });
    const phases = [8, 2, 0.5, 8];
    const gopsPerPhase = 5;
    const phaseOf = [];
    const throttle = mbps => page.emulateNetworkConditions({ download: mbps * 1e6 / 8, upload: mbps * 1e6 / 8,
                                                             latency: 0 });
    await throttle(phases[0]);
    await page.evaluate(() => window.swell.player.play());
    for (let p = 0; p < phases.length; p++) {
        await throttle(phases[p]);
        const from = p * gopsPerPhase, to = from + gopsPerPhase;
        for (let k = from; k < to; k++) phaseOf[k] = p;
        await until(page, gop => window.swell.player.nextFetch >= gop || window.swell.error, 30000, to);
        if (p === 2) await page.screenshot({ path: path.join(root, 'build/web/player.png') });
    }
    await until(page, frames => window.swell.player.playFrame >= frames || window.swell.error, 30000,
                phases.length * gopsPerPhase * 16);
    const result = await report(page);
    await page.close();
    assert.equal(result.errors.length, 0, result.errors.join('; '));
    // The budget settled in each phase: its last GOPs (the first follows the change).
    const settled = phases.map((_, p) => {
        const gops = [3, 4].map(i => result.gops[p * gopsPerPhase + i]?.budget ?? 0);
        return gops.reduce((a, b) => a + b, 0) / gops.length;
    });
    assert.ok(settled[0] > settled[1] && settled[1] > settled[2] && settled[3] > settled[2] * 4,
              `budgets by phase: ${settled.map(Math.round)}`);
    const stored = streams.wide.info.gop_budget;
    const budgetKbps = b => b * 8 / 0.64 / 1000;
    assert.ok(budgetKbps(settled[2]) < 500, `at 0.5 Mbit/s the budget was ${budgetKbps(settled[2])} kb/s`);
    assert.ok(settled[0] > stored / 2 && settled[3] > stored / 2, `at 8 Mbit/s: ${settled[0]}, ${settled[3]}`);
    const shown = result.frames.filter(f => f.frame < phases.length * gopsPerPhase * 16);
    const worst = Math.max(...shown.map(f => f.lateMs));
    t.diagnostic(`budgets: ${Object.values(result.gops).map(g => `${g.budget}${g.partial ? '*' : ''}`).join(' ')}`);
    t.diagnostic(`worst lateness ${worst.toFixed(0)} ms; * decoded from a partly arrived prefix`);
    assert.ok(worst <= 640, `a frame was ${worst.toFixed(0)} ms late`);
});

test('errors are shown in plain words', async () => {
    fs.writeFileSync(path.join(media, 'page.html'), '<!doctype html><p>not a video</p>'.repeat(10));
    const cases = [
        { query: 'src=no-range/multi420.bin', message: /does not support Range requests/ },
        { query: 'src=media/page.html', message: /not a swell stream/ },
        { query: 'src=media/bare422.bin', message: /not a swell stream.*layout=420&fps=25/ },
        { query: 'src=media/multi420.bin&max=64x48', message: /96x64, larger than this player's limit of 64x48/ },
        { query: 'src=media/missing.bin', message: /not found/ },
        { query: `src=${encodeURIComponent('http://127.0.0.1:9/x.bin')}`, message: /Network failure/ },
    ];
    for (const { query, message } of cases) {
        const page = await openPlayer(browser, server, query);
        const shown = await page.$eval('#error', box => box.style.display === 'block' ? box.textContent : '');
        assert.match(shown, message, query);
        await page.close();
    }
});
