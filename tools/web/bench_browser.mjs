// WebAssembly decode speed in the browser (the system's chromium, headless, against
// nginx on a loopback port, as the web tests run it), for each decoder build given:
// one worker decoding every GOP in turn, and WORKERS workers decoding them side by
// side (the player's own worker pool, fed the whole stream); then, with the first
// build, the player itself at the stream's frame rate with WORKERS workers, three
// times: how many frames came late. A benchmark, never run by the tests.
//   node bench_browser.mjs MEDIA_DIR FILE LAYOUT FPS WORKERS ROUNDS LABEL=WEB_BUILD...
import path from 'node:path';
import { startServer, startBrowser, openPlayer } from '../../tests/web/browser.mjs';

const [media, file, layout, fps, workers, rounds, ...builds] = process.argv.slice(2);
const query = `src=media/${file}&layout=${layout}&kbps=1e9`;

// In the page: every GOP decoded `rounds` times over by the player's pool, after one
// warm-up pass (the first GOP a worker decodes runs mostly in the engine's baseline
// code, about twice as slow, until its optimising tier has compiled the hot functions). Gives frames per second over the whole run, and the fastest round.
async function decodeInPage(rounds) {
    const player = window.swell.player;
    const whole = new Uint8Array(await (await fetch(player.options.url)).arrayBuffer());
    const decode = k => {
        const b = player.blocks[k];
        const block = whole.slice(b.offset, b.offset + b.length).buffer;
        return player.pool.run({ type: 'decode', head: player.head.slice().buffer, layout: player.layout, gop: k,
                                 block, length: b.length, budget: player.info.budget, width: player.width,
                                 height: player.height, md5: false }, [block]);
    };
    const gops = player.blocks.length;
    const pass = () => Promise.all(Array.from({ length: gops }, (_, k) => decode(k)));
    await pass();
    let best = 0;
    const start = performance.now();
    for (let r = 0; r < rounds; r++) {
        const begin = performance.now();
        await pass();
        best = Math.max(best, gops * 16 / ((performance.now() - begin) / 1000));
    }
    return { fps: rounds * gops * 16 / ((performance.now() - start) / 1000), best };
}

const server = {};
const chromium = await startBrowser();
try {
    for (const [index, build] of builds.entries()) {
        const [label, dir] = build.split('=');
        process.env.SWELL_WEB_BUILD = path.resolve(dir);
        const served = await startServer(media);
        try {
            for (const count of [1, Number(workers)]) {
                const page = await openPlayer(chromium.browser, served, `${query}&fps=${fps}&autoplay=0&workers=${count}`);
                const error = await page.evaluate(() => window.swell.error);
                if (error) throw new Error(error);
                const result = await page.evaluate(decodeInPage, Number(rounds));
                await page.close();
                const name = count === 1 ? 'one worker' : `${count} workers`;
                console.log(`${label}, ${name}: ${result.best.toFixed(1)} fps (fastest round), ` +
                            `${result.fps.toFixed(1)} fps over ${rounds} rounds`);
            }
            // Three times: on a shared machine the others' load moves the figures.
            for (let play = 0; index === 0 && play < 3; play++) {
                const page = await openPlayer(chromium.browser, served, `${query}&fps=${fps}&workers=${workers}`);
                await page.waitForFunction(() => window.swell.error || window.swell.player.ended,
                                           { timeout: 120000, polling: 100 });
                const report = await page.evaluate(() => JSON.parse(JSON.stringify(window.swell.report)));
                await page.close();
                if (report.errors.length) throw new Error(report.errors.join('; '));
                const late = report.frames.filter(f => f.lateMs > 0);
                const worst = Math.max(0, ...report.frames.map(f => f.lateMs));
                const cut = Object.values(report.gops).filter(g => g.partial).length;
                console.log(`${label}, the player at ${fps} fps with ${workers} workers: ${report.frames.length} ` +
                            `frames shown, ${late.length} late (the worst by ${worst.toFixed(0)} ms), ` +
                            `${cut} GOPs decoded from a cut prefix`);
            }
        } finally {
            await served.stop();
        }
    }
} finally {
    await chromium.close();
}
