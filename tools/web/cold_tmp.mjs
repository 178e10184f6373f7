import { startServer, startBrowser, openPlayer } from '../../tests/web/browser.mjs';
process.env.SWELL_WEB_BUILD = '/work/wt/web2/build/web';
const served = await startServer('/work/wt/web2/build/web-bench');
const chromium = await startBrowser();
const page = await openPlayer(chromium.browser, served, `src=media/clip.bin&layout=420&kbps=1e9&fps=25&workers=1&autoplay=0`);
const times = await page.evaluate(async () => {
    const player = window.swell.player;
    const whole = new Uint8Array(await (await fetch(player.options.url)).arrayBuffer());
    const out = [];
    for (let r = 0; r < 3; r++) for (let k = 0; k < player.blocks.length; k++) {
        const b = player.blocks[k];
        const block = whole.slice(b.offset, b.offset + b.length).buffer;
        const reply = await player.pool.run({ type: 'decode', head: player.head.slice().buffer, layout: 0, gop: k, block, length: b.length, budget: player.info.budget, width: player.width, height: player.height, md5: false }, [block]);
        out.push(Math.round(reply.ms));
    }
    return out;
});
console.log(times.join(' '));
await page.close(); await chromium.close(); await served.stop();
