// What the browser tests share: nginx on a loopback port serving the page, the
// decoder and a media folder (started and stopped here), and the system's chromium
// driven headless by puppeteer-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { root } from './fixtures.mjs';

async function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

async function waitForPort(port, ms) {
    const until = Date.now() + ms;
    for (;;) {
        const open = await new Promise(resolve => {
            const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
            socket.once('error', () => resolve(false));
        });
        if (open) return;
        if (Date.now() > until) throw new Error(`nginx did not listen on ${port}`);
        await new Promise(r => setTimeout(r, 50));
    }
}

export async function startServer(mediaDir) {
    const run = fs.mkdtempSync(path.join(os.tmpdir(), 'swell-nginx-'));
    const port = await freePort();
    const child = spawn('bash', [path.join(root, 'tools/web/serve.sh'), String(port), mediaDir, run],
                        { stdio: 'ignore' });
    const stopOnExit = () => child.kill('SIGTERM');
    process.on('exit', stopOnExit);
    await waitForPort(port, 10000);
    const log = path.join(run, 'access.log');
    return {
        url: `http://127.0.0.1:${port}/`,
        port,
        // Requests logged so far: {uri, status, bytes, range}.
        requests() {
            if (!fs.existsSync(log)) return [];
            return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map(line => {
                const [uri, status, bytes, range] = line.match(/^(\S+) (\d+) (\d+) "([^"]*)"/).slice(1);
                return { uri, status: Number(status), bytes: Number(bytes), range };
            });
        },
        async stop() {
            process.off('exit', stopOnExit);
            if (child.exitCode === null) {
                child.kill('SIGTERM');
                await new Promise(resolve => child.once('exit', resolve));
            }
            fs.rmSync(run, { recursive: true, force: true });
        },
    };
}

export async function startBrowser() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'swell-chromium-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                             headless: true, args, ignoreDefaultArgs: ['--headless=new'] });
    return {
        browser,
        async close() {
            await browser.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Opens the player at `query` and waits until it has opened the stream (or failed).
export async function openPlayer(browser, server, query) {
    const page = await browser.newPage();
    page.on('pageerror', error => console.error('page error:', error.message));
    page.on('console', message => { if (message.type() === 'error') console.error('page:', message.text()); });
    await page.goto(`${server.url}index.html?${query}`);
    await page.waitForFunction(() => window.swell && (window.swell.opened || window.swell.error), { timeout: 20000 });
    return page;
}
