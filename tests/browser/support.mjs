// What the browser tests share: the proxy started in the foreground on a port of its own with the
// shipped configuration (a deny entry for /blocked, loopback only, an interface login), stopped by
// SIGTERM with its exit status, raw requests, and the check that a page fits its viewport.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'korvane-browser-screenshots');
export const WAIT_MS = 10_000;

export const PHONE = { width: 360, height: 740 };
export const DESKTOP = { width: 1280, height: 800 };

export const deny = (comment, host, file) => `<deny><enabled>true</enabled><comment>${comment}</comment>` +
    `<ldapprofiles></ldapprofiles><profiles></profiles><host>${host}</host><file>${file}</file><ip></ip>` +
    '<template></template></deny>';
// Chromium asks through the proxy for update, time and account services even when told to keep
// quiet; the second entry refuses every host but loopback, so that nothing leaves this machine.
export const DENY = deny('blocked paths', '', '^/blocked') + deny('loopback only', '^(?!127\\.0\\.0\\.1$)', '');

// The web interface login of the shipped access rule, set for the test.
export const ADMIN = { user: 'admin', password: 'correct horse' };

export function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function freePort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

export function accepts(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port, timeout: 1000 });
        socket.once('connect', () => { socket.destroy(); resolve(true); });
        socket.once('error', () => resolve(false));
        socket.once('timeout', () => { socket.destroy(); resolve(false); });
    });
}

// The proxy in the foreground on a port of its own, with a deny entry for paths under /blocked.
// `again`: the port of a proxy that stopped, restarted on the configuration it saved.
export async function startProxy(dir, again) {
    const binary = process.env.KORVANE_BIN;
    assert.ok(binary && fs.existsSync(binary), 'KORVANE_BIN must name the korvane binary (run through make browser)');
    const port = again || await freePort();
    if (!again)
        writeConfig(dir, port);
    const log = path.join(dir, 'korvane.log');
    // Output into files: a pipe nobody drains would block the proxy's foreground log writes.
    const out = fs.openSync(path.join(dir, 'output.txt'), 'w');
    const proc = spawn(binary, ['-f', '-c', path.join(dir, 'config.xml'), '-s', path.join(dir, 'section.xml'),
        '-l', log, '-r', '', '-d', '0'], { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + WAIT_MS;
    while (!(await accepts(port))) {
        if (proc.exitCode !== null || proc.signalCode !== null || Date.now() > deadline) {
            proc.kill('SIGKILL');
            const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
            assert.fail(`korvane did not start listening on ${port}:\n${text}`);
        }
        await sleep(50);
    }
    return { port, proc, exited, log };
}

export function writeConfig(dir, port) {
    fs.copyFileSync(path.join(ROOT, 'etc', 'section.xml'), path.join(dir, 'section.xml'));
    const config = fs.readFileSync(path.join(ROOT, 'etc', 'config.xml'), 'utf8')
        .replace('<port>8080</port>', `<port>${port}</port>`)
        .replace('</url-filtering>', `${DENY}</url-filtering>`)
        .replace('<interface_username></interface_username>', `<interface_username>${ADMIN.user}</interface_username>`)
        .replace('<interface_password></interface_password>', `<interface_password>${ADMIN.password}</interface_password>`);
    assert.ok(config.includes(`<port>${port}</port>`) && config.includes(DENY) && config.includes(ADMIN.password),
        'config.xml lost its anchors');
    fs.writeFileSync(path.join(dir, 'config.xml'), config);
}

// SIGTERM, then the exit status within a bound: under the sanitizers a fault found while the pages
// were built shows up here.
export async function stopProxy(proxy) {
    proxy.proc.kill('SIGTERM');
    let timer;
    const status = await Promise.race([proxy.exited, new Promise((resolve) => { timer = setTimeout(resolve, 15_000, null); })]);
    clearTimeout(timer);
    if (status === null) {
        proxy.proc.kill('SIGKILL');
        await proxy.exited;
    }
    return status;
}

// The raw answer to a request line written as given: a browser would percent-encode the payload.
export function rawExchange(port, target) {
    return new Promise((resolve, reject) => {
        const socket = net.connect({ host: '127.0.0.1', port });
        const chunks = [];
        socket.setTimeout(WAIT_MS, () => socket.destroy(new Error('no answer from the proxy')));
        socket.on('connect', () => socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
        socket.on('data', (chunk) => chunks.push(chunk));
        socket.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        socket.on('error', reject);
    });
}

// Goes to the interface page whose menu link reads `label`, as a person would: on a phone the menu is
// folded, and its heading opens it first.
export async function menuGo(page, label) {
    if (!(await page.locator('nav.menu .menugroups').isVisible()))
        await page.locator('nav.menu label.topmenu').click();
    await Promise.all([page.waitForNavigation(), page.locator('nav.menu').getByRole('link', { name: label, exact: true }).click()]);
}

// No sideways scrolling, and the dialog is shown whole within the viewport's width.
export async function assertFits(page, viewport) {
    const widths = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
    assert.ok(widths.scroll <= widths.client, `scrolls sideways at ${viewport.width}px: ${JSON.stringify(widths)}`);
    const dialog = page.locator('table.centerdialog');
    assert.ok(await dialog.isVisible(), 'the dialog is visible');
    const box = await dialog.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `dialog outside the viewport: ${JSON.stringify(box)}`);
}


// Chromium sending every request, loopback ones included (its bypass list says so), through the
// proxy on `port`.
export function launchThroughProxy(chromium, port) {
    return chromium.launch({
        executablePath: CHROMIUM,
        timeout: 30_000,
        args: ['--no-sandbox', `--proxy-server=http://127.0.0.1:${port}`, '--proxy-bypass-list=<-loopback>'],
    });
}
