// The proxy's own block and error pages in a real headless Chromium: they render at phone and
// desktop widths without sideways scrolling, and whatever a URL carries is shown as text, never run.
//
// KORVANE_BIN names the proxy binary (make browser sets it); CHROMIUM may name another browser.
// Screenshots go to SCREENSHOT_DIR (default: korvane-browser-screenshots in the temp folder).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
    accepts, ADMIN, assertFits, CHROMIUM, deny, DESKTOP, freePort, launchThroughProxy, menuGo, PHONE,
    rawExchange, SHOTS, sleep, startProxy, stopProxy, WAIT_MS,
} from './support.mjs';

// A script that would set a flag, and an image whose load error would open a dialog. Without
// spaces, so that the same text also fits in a raw request line.
const PAYLOAD = `"><script>window.__pwned=1</script><img/src='x'/onerror=alert(document.domain)>`;

// A page of another site that posts to the editor and to "/save" as soon as it loads; each answer
// loads in a frame of its own, and the page counts the answers.
const FORGE = '<!DOCTYPE html><iframe name="a"></iframe><iframe name="b"></iframe>' +
    '<form id="f1" target="a" method="POST" action="http://korvane/config">' +
    '<input name="section" value="url-filtering"><input name="subsection" value="deny">' +
    '<input name="action" value="add"><input name="F0" value="true"><input name="F5" value="^/forged"></form>' +
    '<form id="f2" target="b" method="POST" action="http://korvane/save"><input name="filename" value="config.xml"></form>' +
    '<script>window.__posted = 0;' +
    'for (const name of ["a", "b"]) document.getElementsByName(name)[0].addEventListener("load", () => window.__posted++);' +
    'document.getElementById("f1").submit(); document.getElementById("f2").submit();</script>';

function address(page) {
    return page.locator('table.details tr').filter({ has: page.locator('th', { hasText: /^Address$/ }) })
        .locator('td').textContent();
}

// A read-only anonymous FTP server (Debian's pyftpdlib) serving `root` on a free loopback port.
async function startFtp(root) {
    const port = await freePort();
    const script = 'import sys\nfrom pyftpdlib.authorizers import DummyAuthorizer\nfrom pyftpdlib.handlers import FTPHandler\n' +
        'from pyftpdlib.servers import FTPServer\na = DummyAuthorizer()\na.add_anonymous(sys.argv[2])\n' +
        'FTPHandler.authorizer = a\nFTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler).serve_forever()\n';
    const proc = spawn('/usr/bin/python3', ['-c', script, String(port), root], { stdio: 'ignore' });
    const deadline = Date.now() + WAIT_MS;
    while (!(await accepts(port))) {
        assert.ok(proc.exitCode === null && Date.now() < deadline, 'pyftpdlib did not start (python3-pyftpdlib)');
        await sleep(50);
    }
    return { port, proc };
}

// An ftp:// URL fetched through the proxy by a plain HTTP client: Chromium no longer fetches ftp://.
function viaProxy(proxyPort, url) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: proxyPort, path: url, timeout: WAIT_MS }, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'],
                body: Buffer.concat(chunks) }));
        });
        req.on('timeout', () => req.destroy(new Error('no answer from the proxy')));
        req.on('error', reject);
        req.end();
    });
}

describe('the proxy\'s pages in Chromium', () => {
    let dir, proxy, origin, browser, ftp;
    const reached = [];
    const MARKUP_NAME = "<img src=x onerror=alert(1)>.txt";

    before(async () => {
        dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-browser-'));
        fs.mkdirSync(SHOTS, { recursive: true });
        origin = http.createServer((req, res) => {
            reached.push(req.url);
            if (req.url === '/forge') {
                res.setHeader('Content-Type', 'text/html');
                res.end(FORGE);
                return;
            }
            res.end('origin');
        });
        await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
        proxy = await startProxy(dir);
        const ftpRoot = path.join(dir, 'ftp');
        fs.mkdirSync(ftpRoot);
        fs.writeFileSync(path.join(ftpRoot, 'small.txt'), 'a');
        fs.writeFileSync(path.join(ftpRoot, `${'long-name-'.repeat(12)}.iso`), 'b'.repeat(5000));
        fs.writeFileSync(path.join(ftpRoot, MARKUP_NAME), 'c'.repeat(300));
        ftp = await startFtp(ftpRoot);
        browser = await launchThroughProxy(chromium, proxy.port);
    });

    after(async () => {
        await browser?.close();
        origin?.close();
        ftp?.proc.kill('SIGTERM');
        const status = proxy && await stopProxy(proxy);
        if (proxy) {
            const log = fs.readFileSync(proxy.log, 'utf8');
            const output = fs.readFileSync(path.join(dir, 'output.txt'), 'utf8');
            assert.deepEqual(status, { code: 0, signal: null },
                `korvane did not stop cleanly (files in ${dir}):\n${output}\n${log}`);
        }
        fs.rmSync(dir, { recursive: true, force: true });
    });

    // A page in a fresh context of the given size; dialogs are recorded and dismissed.
    async function open(viewport) {
        const context = await browser.newContext({ viewport });
        context.setDefaultTimeout(WAIT_MS);
        const page = await context.newPage();
        page.dialogs = [];
        page.on('dialog', (dialog) => { page.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
        return page;
    }

    // A long unbroken segment, as tracking links carry, is what pushes a naive layout sideways.
    for (const [name, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
        test(`block page at ${name} width`, async () => {
            const page = await open(viewport);
            try {
                const url = `http://127.0.0.1:${origin.address().port}/blocked/${'a1b2c3d4'.repeat(24)}?from=${name}`;
                const response = await page.goto(url);
                assert.equal(response.headers()['x-template'], 'blocked');
                assert.equal(await page.title(), 'Page Blocked');
                assert.equal(await page.locator('h1').textContent(), 'Page Blocked');
                assert.equal(await page.locator('p.message').textContent(), `${url} is blocked`);
                assert.equal(await address(page), url);
                await assertFits(page, viewport);
                await page.screenshot({ path: path.join(SHOTS, `blocked-${name}.png`), fullPage: true });
                assert.ok(!reached.some((p) => p.startsWith('/blocked')), `a blocked request reached the origin: ${reached}`);
            } finally {
                await page.context().close();
            }
        });
    }

    // The payload arrives two ways: percent-encoded, as Chromium sends it, and literally, as any
    // other client may send it (the proxy's answer then rendered in Chromium as it came).
    for (const delivery of ['browser', 'raw']) {
        test(`markup in a blocked URL is shown as text (${delivery})`, async () => {
            const page = await open(PHONE);
            try {
                let shown = `http://127.0.0.1:${origin.address().port}/blocked?q=${PAYLOAD}`;
                if (delivery === 'browser') {
                    await page.goto(shown);
                    shown = page.url();
                    assert.ok(shown.includes('%3Cscript%3E'), shown);
                } else {
                    const answer = await rawExchange(proxy.port, shown);
                    assert.match(answer, /^HTTP\/1\.1 403 .*\r\n(.*\r\n)*X-Template: blocked\r\n/);
                    await page.setContent(answer.slice(answer.indexOf('\r\n\r\n') + 4), { waitUntil: 'load' });
                }
                await page.screenshot({ path: path.join(SHOTS, `injection-${delivery}.png`), fullPage: true });
                assert.equal(await page.evaluate(() => window.__pwned), undefined, 'the script ran');
                assert.equal(await page.locator('body script, body img').count(), 0, 'markup from the URL became elements');
                assert.equal(await address(page), shown);
                assert.equal(await page.locator('p.message').textContent(), `${shown} is blocked`);
                await assertFits(page, PHONE);
                assert.deepEqual(page.dialogs, [], 'a dialog opened');
            } finally {
                await page.context().close();
            }
        });
    }

    // The interface: a login form first, then the menu and the statistics of the traffic so far.
    for (const [name, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
        test(`web interface login and statistics at ${name} width`, async () => {
            const page = await open(viewport);
            try {
                await page.goto('http://korvane/stats');
                assert.equal(await page.locator('text=Web interface login').count(), 1, 'the login form is shown');
                await page.screenshot({ path: path.join(SHOTS, `login-${name}.png`), fullPage: true });
                await page.locator('input[name=username]').fill(ADMIN.user);
                await page.locator('input[name=password]').fill('wrong');
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                assert.equal(await page.locator('text=Top Menu').count(), 0, 'a wrong password is refused');
                assert.equal(await page.locator('text=Wrong user name or password.').count(), 1, 'and said so');
                await page.locator('input[name=username]').fill(ADMIN.user);
                await page.locator('input[name=password]').fill(ADMIN.password);
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                assert.equal(await page.locator('text=Top Menu').count(), 1, 'logged in');
                assert.match(await page.title(), /^Korvane .* web interface for localhost$/);
                const heads = await page.locator('table.smalldialog .listhead').allTextContents();
                for (const group of ['system', 'requests', 'network', 'hosts', 'users'])
                    assert.ok(heads.includes(group), `group ${group} shown: ${heads}`);
                assert.equal(await page.locator('table.charts').count(), 1, 'the charts of the last hour');
                // The cookie carries the login to the next page.
                await menuGo(page, 'Statistics');
                assert.equal(await page.locator('text=Top Menu').count(), 1, 'still logged in');
                const widths = await page.evaluate(() => ({
                    scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
                assert.ok(widths.scroll <= widths.client, `scrolls sideways: ${JSON.stringify(widths)}`);
                await page.screenshot({ path: path.join(SHOTS, `interface-${name}.png`), fullPage: true });
            } finally {
                await page.context().close();
            }
        });
    }

    // The status pages, logged in: their tables fit or scroll inside their own box, a form sent
    // from the page itself carries its token, and a log line holding markup stays text.
    for (const [name, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
        test(`status pages at ${name} width`, async () => {
            const page = await open(viewport);
            try {
                await page.goto('http://korvane/log');
                await page.locator('input[name=username]').fill(ADMIN.user);
                await page.locator('input[name=password]').fill(ADMIN.password);
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                assert.equal(await page.locator('text=Top Menu').count(), 1, 'logged in');
                // A line with markup in the ring: the referer of a foreign page is logged as sent.
                await new Promise((resolve) => {
                    const socket = net.connect({ host: '127.0.0.1', port: proxy.port }, () => socket.end(
                        `GET http://korvane/stats HTTP/1.1\r\nHost: korvane\r\nReferer: http://evil.test/${PAYLOAD}\r\n` +
                        'Connection: close\r\n\r\n'));
                    socket.on('data', () => {});
                    socket.on('close', resolve);
                    socket.on('error', resolve);
                });
                const requested = [];
                page.on('request', (request) => requested.push(request.url()));
                for (const [pagePath, label] of [['connections', 'Active connections'], ['dnscache', 'DNS cache'],
                    ['headers', 'Show headers'], ['log', 'View log entries'], ['cache', 'View cache entries'],
                    ['pool', 'Connection pool'], ['prefetch', 'Prefetch queue'], ['ldap', 'LDAP'],
                    ['password', 'Encrypt password']]) {
                    await menuGo(page, label);
                    assert.equal(new URL(page.url()).pathname, `/${pagePath}`);
                    assert.equal(await page.locator('text=Top Menu').count(), 1, `${pagePath}: still logged in`);
                    const widths = await page.evaluate(() => ({
                        scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
                        wide: [...document.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth).slice(-10).map((e) => e.tagName + '.' + e.className + ':' + (e.textContent || '').slice(0, 40)) }));
                    await page.screenshot({ path: path.join(SHOTS, `status-${pagePath}-${name}.png`), fullPage: true });
                    assert.ok(widths.scroll <= widths.client, `${pagePath} scrolls sideways: ${JSON.stringify(widths)}`);
                    // A wide table scrolls inside its own box, not the whole page body with it.
                    const loose = await page.locator('table.list').evaluateAll(
                        (tables) => tables.filter((t) => !t.closest('.tablewrap')).length);
                    assert.equal(loose, 0, `${pagePath}: lists outside a scrolling box`);
                    assert.equal(await page.locator('input[type=submit][value=Submit]').count(), 0,
                        `${pagePath}: a button called Submit`);
                }
                // The cache page's own form, sent as a person would: the search runs.
                await menuGo(page, 'View cache entries');
                await page.locator('input[name=pattern]').fill('127');
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                assert.match(await page.locator('body').textContent(), /listed \d+ files/);
                // The log page's form resizes the ring with the token the page carries.
                await menuGo(page, 'View log entries');
                await page.locator('input[name=size]').fill('5000');
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                assert.equal(await page.locator('input[name=size]').inputValue(), '5000');
                assert.equal(await page.locator('text=Reload the page').count(), 0);
                await page.locator('input[name=pattern]').fill('onerror');
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                assert.equal(await page.evaluate(() => window.__pwned), undefined, 'the script ran');
                assert.ok(await page.locator('table.list td', { hasText: 'onerror=alert' }).count() >= 1, 'the line is listed');
                assert.equal(await page.locator('table.list img, table.list script').count(), 0, 'log markup became elements');
                assert.deepEqual(page.dialogs, [], 'a dialog opened');
                assert.ok(requested.every((url) => new URL(url).host === 'korvane'), `requests elsewhere: ${requested}`);
            } finally {
                await page.context().close();
            }
        });
    }

    test('error page for an unreachable origin at phone width', async () => {
        const page = await open(PHONE);
        try {
            const closed = await freePort();
            const url = `http://127.0.0.1:${closed}/missing`;
            const response = await page.goto(url);
            assert.ok(response.status() >= 500, `status ${response.status()}`);
            assert.equal(await page.title(), 'Connection failed');
            assert.equal(await page.locator('h1').textContent(), 'Connection failed');
            assert.equal(await page.locator('p.message').textContent(), `Connection to 127.0.0.1:${closed} failed`);
            assert.equal(await address(page), url);
            await assertFits(page, PHONE);
            await page.screenshot({ path: path.join(SHOTS, 'error-phone.png'), fullPage: true });
        } finally {
            await page.context().close();
        }
    });

    // The listing of an FTP directory, fetched through the proxy and handed to Chromium under a
    // stand-in http:// address, so that its relative sort links come back here too.
    async function openListing(viewport) {
        const page = await open(viewport);
        await page.route('http://ftp-listing.test/**', async (route) => {
            const asked = new URL(route.request().url());
            const got = await viaProxy(proxy.port, `ftp://127.0.0.1:${ftp.port}${asked.pathname}${asked.search}`);
            await route.fulfill({ status: got.status, contentType: got.type, body: got.body });
        });
        await page.goto('http://ftp-listing.test/');
        return page;
    }
    const rows = (page) => page.locator('input[name=filename]').evaluateAll((boxes) => boxes.map((b) => b.value));

    for (const [name, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
        test(`FTP listing at ${name} width`, async () => {
            const page = await openListing(viewport);
            try {
                assert.match(await page.title(), /^Directory listing for ftp:\/\/127\.0\.0\.1:\d+\/$/);
                assert.equal(await page.locator(`a:text-is("${MARKUP_NAME}")`).count(), 1, 'the name shows as text');
                assert.equal(await page.locator('body img[src=x]').count(), 0, 'markup from a name became an element');
                const widths = await page.evaluate(() => ({
                    scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
                assert.ok(widths.scroll <= widths.client, `scrolls sideways: ${JSON.stringify(widths)}`);
                await page.screenshot({ path: path.join(SHOTS, `ftp-listing-${name}.png`), fullPage: true });
                assert.deepEqual(page.dialogs, [], 'a dialog opened');
            } finally {
                await page.context().close();
            }
        });
    }

    // The section editor as an administrator uses it: an entry added through its dialog blocks at
    // once and deleting it unblocks; a flawed number shows the field's error and changes nothing;
    // Save writes config.xml. The pages fit the screen.
    for (const [name, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
        test(`section editor at ${name} width`, async () => {
            const page = await open(viewport);
            const target = `http://127.0.0.1:${origin.address().port}/editor-${name}/x`;
            const fits = async (what) => {
                const widths = await page.evaluate(() => ({
                    scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
                assert.ok(widths.scroll <= widths.client, `${what} scrolls sideways: ${JSON.stringify(widths)}`);
            };
            const chooseSection = async (section) => {
                await menuGo(page, 'Configure sections');
                await page.locator('select[name=section]').selectOption(section);
                await Promise.all([page.waitForNavigation(), page.locator('select[name=section] ~ input[type=submit][value=Open]').click()]);
            };
            try {
                await page.goto('http://korvane/config');
                await page.locator('input[name=username]').fill(ADMIN.user);
                await page.locator('input[name=password]').fill(ADMIN.password);
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
                await chooseSection('url-filtering');
                await fits('the URL filter section');
                assert.ok((await page.content()).includes('correct horse') === false, 'a password on the page');

                const denyList = page.locator('tr.subsectionheader', { hasText: 'Deny list' });
                await Promise.all([page.waitForNavigation(), denyList.locator('a', { hasText: 'Add entry' }).click()]);
                await page.locator('input[name=F0][value=true]').check();
                await page.locator('input[name=F1]').fill(`editor ${name}`);
                await page.locator('input[name=F5]').fill(`^/editor-${name}`);
                await fits('the add dialog');
                await page.screenshot({ path: path.join(SHOTS, `editor-dialog-${name}.png`), fullPage: true });
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit][value="Add entry"]').click()]);
                assert.equal(await page.locator('text=unsaved changes').count(), 1, 'the notice of unsaved changes');
                await page.screenshot({ path: path.join(SHOTS, `editor-section-${name}.png`), fullPage: true });

                const check = await browser.newContext();
                const visitor = await check.newPage();
                assert.equal((await visitor.goto(target)).headers()['x-template'], 'blocked', 'the new entry blocks');

                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit][value=Save]').click()]);
                assert.equal(await page.locator('text=File saved').count(), 1);
                assert.ok(fs.readFileSync(path.join(dir, 'config.xml'), 'utf8').includes(`<file>^/editor-${name}</file>`));

                await chooseSection('url-filtering');
                const entry = page.locator('table.entrydialog', { hasText: `editor ${name}` });
                // Delete asks first, in a dialog on the page.
                await entry.locator('button', { hasText: 'Delete' }).click();
                await Promise.all([page.waitForNavigation(), page.locator('dialog#deletedialog button[value=delete]').click()]);
                assert.equal(await page.locator('table.entrydialog', { hasText: `editor ${name}` }).count(), 0);
                assert.equal(await (await visitor.goto(target)).text(), 'origin', 'deleting the entry unblocks');
                await check.close();

                await chooseSection('general');
                const timeout = page.locator('tr.entryfieldeven, tr.entryfieldodd', { hasText: 'Idle upstream timeout' }).locator('input[type=text]');
                const before = await timeout.inputValue();
                await timeout.fill('12x');
                await Promise.all([page.waitForNavigation(), page.locator('input[type=submit][value=Apply]').click()]);
                assert.equal(await page.locator('font[color=red]', { hasText: 'Idle upstream timeout (seconds) must be an integer' }).count(), 1);
                await chooseSection('general');
                assert.equal(await timeout.inputValue(), before, 'the flawed value changed nothing');
                await fits('the general section');
                assert.deepEqual(page.dialogs, [], 'a dialog opened');
            } finally {
                await page.context().close();
            }
        });
    }

    test('an FTP listing\'s sort link reorders its rows', async () => {
        const page = await openListing(DESKTOP);
        try {
            await Promise.all([page.waitForNavigation(), page.locator('a[href="?order=descending&field=size"]').click()]);
            const bySize = await rows(page);
            assert.equal(bySize[0].endsWith('.iso'), true, `largest first: ${bySize}`);
            assert.equal(bySize[bySize.length - 1], 'small.txt', `smallest last: ${bySize}`);
            await Promise.all([page.waitForNavigation(), page.locator('a[href="?order=ascending&field=size"]').click()]);
            assert.deepEqual(await rows(page), [...bySize].reverse());
        } finally {
            await page.context().close();
        }
    });

    // Last, since it restarts the proxy. An administrator logged in visits a page of another site
    // that posts to the editor and to "/save": nothing changes. Then clone and move an entry through
    // the editor's buttons, save, restart: the order and its effect on traffic are still there.
    test('forged posts change nothing; a clone moved to the bottom survives a restart', async () => {
        const page = await open(DESKTOP);
        const logIn = async () => {
            if (await page.locator('input[name=username]').count() === 0)
                return;
            await page.locator('input[name=username]').fill(ADMIN.user);
            await page.locator('input[name=password]').fill(ADMIN.password);
            await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
        };
        // Arguments count only from the interface's own pages: through the menu and the chooser.
        const denyEntries = async () => {
            await page.goto('http://korvane/config');
            await logIn();
            await page.locator('select[name=section]').selectOption('url-filtering');
            await Promise.all([page.waitForNavigation(), page.locator('select[name=section] ~ input[type=submit][value=Open]').click()]);
            const texts = await page.locator('table.entrydialog').allTextContents();
            return texts.map((t) => (t.match(/blocked paths|loopback only/) || [])[0]).filter(Boolean);
        };
        const blocked = async (file) => {
            const check = await browser.newContext();
            try {
                const answer = await (await check.newPage()).goto(`http://127.0.0.1:${origin.address().port}${file}`);
                return answer.headers()['x-template'] === 'blocked';
            } finally {
                await check.close();
            }
        };
        try {
            await page.goto('http://korvane/config');
            await logIn();
            const before = fs.readFileSync(path.join(dir, 'config.xml'), 'utf8');
            const forge = await page.context().newPage();
            await forge.goto(`http://127.0.0.1:${origin.address().port}/forge`);
            await forge.waitForFunction(() => window.__posted === 2);
            await forge.close();
            assert.equal(await blocked('/forged/x'), false, 'the forged entry blocks');
            assert.equal(fs.readFileSync(path.join(dir, 'config.xml'), 'utf8'), before, 'the forged save wrote the file');

            assert.deepEqual(await denyEntries(), ['blocked paths', 'loopback only']);
            const first = page.locator('table.entrydialog', { hasText: 'blocked paths' }).first();
            await Promise.all([page.waitForNavigation(), first.locator('button', { hasText: 'Clone' }).click()]);
            assert.deepEqual(await denyEntries(), ['blocked paths', 'blocked paths', 'loopback only']);
            const top = page.locator('table.entrydialog', { hasText: 'blocked paths' }).first();
            await Promise.all([page.waitForNavigation(), top.locator('button', { hasText: 'Bottom' }).click()]);
            assert.deepEqual(await denyEntries(), ['blocked paths', 'loopback only', 'blocked paths']);
            await Promise.all([page.waitForNavigation(), page.locator('input[type=submit][value=Save]').click()]);
            assert.equal(await page.locator('text=File saved').count(), 1);

            assert.deepEqual(await stopProxy(proxy), { code: 0, signal: null });
            proxy = await startProxy(dir, proxy.port);
            assert.deepEqual(await denyEntries(), ['blocked paths', 'loopback only', 'blocked paths'],
                'the order after a restart');
            assert.equal(await blocked('/blocked/x'), true);
            assert.equal(await page.locator('text=unsaved changes').count(), 0);
        } finally {
            await page.context().close();
        }
    });
});
