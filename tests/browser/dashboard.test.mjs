// The interface's front page and menu in a real headless Chromium, at desktop and phone widths: the
// dashboard shows its figures and a link to every page without sideways scrolling, the menu folds on
// a phone and every page stays two taps away, the page shown is marked in the menu, and the
// statistics pages show one count of active connections, the one "/metrics" gives.
//
// KORVANE_BIN names the proxy binary; screenshots go to SCREENSHOT_DIR.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
    ADMIN, DESKTOP, launchThroughProxy, SHOTS, startProxy, stopProxy, WAIT_MS,
} from './support.mjs';

const PHONE = { width: 390, height: 844 };
const VIEWPORTS = [['desktop', DESKTOP], ['phone', PHONE]];
const FIGURES = ['requests', 'hit-ratio', 'bytes', 'active-connections', 'busy-workers', 'errors', 'blocks', 'peers'];
const GROUPS = ['Status', 'Configuration', 'Tools', 'Directory'];

// The page's own layout: no sideways scrolling, and every table either fits the screen or lies in
// a box that scrolls sideways by itself. Words in table cells never break inside (a word is cut
// at blanks and the marks where lines may break; a piece drawn on two lines was broken).
function layout() {
    const client = document.documentElement.clientWidth;
    const scrolls = (e) => {
        for (let p = e.parentElement; p; p = p.parentElement)
            if (['auto', 'scroll'].includes(getComputedStyle(p).overflowX) && p.getBoundingClientRect().right <= client + 1)
                return true;
        return false;
    };
    const escaping = [...document.querySelectorAll('table')]
        .filter((t) => t.getBoundingClientRect().right > client + 1 && !scrolls(t)).map((t) => t.className);
    const broken = [];
    for (const cell of document.querySelectorAll('table.list td, table.smalldialog td')) {
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const re = /[^\s\-/?&=:.,]+/g;
            for (let m = re.exec(node.data); m; m = re.exec(node.data)) {
                const range = document.createRange();
                range.setStart(node, m.index);
                range.setEnd(node, m.index + m[0].length);
                const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
                if (lines.size > 1)
                    broken.push(m[0]);
            }
        }
    }
    return { scroll: document.documentElement.scrollWidth, client, escaping, broken };
}

async function assertLayout(page, what) {
    const found = await page.evaluate(layout);
    assert.ok(found.scroll <= found.client, `${what} scrolls sideways: ${JSON.stringify(found)}`);
    assert.deepEqual(found.escaping, [], `${what}: tables wider than the screen outside a scrolling box`);
    assert.deepEqual(found.broken, [], `${what}: words broken inside`);
}

// The value of a sample of the exposition, as the page's own client reads "/metrics".
async function metric(page, name) {
    const text = await page.evaluate(() => fetch('/metrics').then((r) => r.text()));
    let sum = null;
    for (const line of text.split('\n')) {
        const m = line.match(/^(\w+)(\{[^}]*\})? (\S+)$/);
        if (m && m[1] === name)
            sum = (sum ?? 0) + Number(m[3]);
    }
    return sum;
}

describe('the dashboard and the menu in Chromium', () => {
    let dir, proxy, origin, browser;

    before(async () => {
        dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-dashboard-'));
        fs.mkdirSync(SHOTS, { recursive: true });
        origin = http.createServer((req, res) => res.end('origin'));
        await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
        proxy = await startProxy(dir);
        browser = await launchThroughProxy(chromium, proxy.port);
    });

    after(async () => {
        await browser?.close();
        origin?.close();
        const status = proxy && await stopProxy(proxy);
        if (proxy)
            assert.deepEqual(status, { code: 0, signal: null }, `korvane did not stop cleanly (files in ${dir})`);
        fs.rmSync(dir, { recursive: true, force: true });
    });

    // A logged-in page of the given size, on the dashboard.
    async function open(viewport) {
        const context = await browser.newContext({ viewport });
        context.setDefaultTimeout(WAIT_MS);
        const page = await context.newPage();
        await page.goto('http://korvane/');
        await page.locator('input[name=username]').fill(ADMIN.user);
        await page.locator('input[name=password]').fill(ADMIN.password);
        await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
        assert.equal(await page.locator('h1', { hasText: 'Dashboard' }).count(), 1, 'logged in, on the dashboard');
        return page;
    }

    for (const [name, viewport] of VIEWPORTS) {
        test(`dashboard at ${name} width`, async () => {
            // A refusal, so that the blocks by filter have something to agree on.
            const visitor = await browser.newContext();
            const refused = await (await visitor.newPage()).goto(`http://127.0.0.1:${origin.address().port}/blocked/${name}`);
            assert.equal(refused.status(), 403);
            // And one served, which the requests count (a refusal is counted by its filter only).
            const served = await (await visitor.newPage()).goto(`http://127.0.0.1:${origin.address().port}/${name}`);
            assert.equal(served.status(), 200);
            await visitor.close();
            const page = await open(viewport);
            try {
                for (const figure of FIGURES) {
                    const value = page.locator(`.tile[data-figure=${figure}] .tilevalue`);
                    assert.ok(await value.isVisible(), `${figure} shown`);
                    assert.notEqual((await value.textContent()).trim(), '', `${figure} has a value`);
                }
                assert.equal(await page.locator('table.charts').count(), 1, 'the charts of the last hour');
                // Only the dashboard ran: no listing, form or search of another page.
                assert.equal(await page.locator('.pagebody table.list, .pagebody form').count(), 0);
                assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) < 4000, 'a short page');
                // A link to every page of the menu, the dashboard's own aside.
                const menu = await page.locator('nav.menu a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
                const links = await page.locator('.pagelinks a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
                assert.ok(menu.length >= 14, `the menu: ${menu}`);
                assert.deepEqual(links.filter((h) => h !== './').sort(), menu.filter((h) => h !== './').sort());
                for (const link of await page.locator('.pagelinks a').all())
                    assert.ok(await link.isVisible(), `${await link.textContent()} visible`);
                // The counters go on (Chromium's own requests elsewhere come and go): the figures lie
                // between /metrics read before and after the page was drawn.
                for (const [figure, family] of [['blocks', 'korvane_filter_blocks_total'], ['requests', 'korvane_requests_total']]) {
                    const before = await metric(page, family);
                    await page.reload();
                    const shown = Number(await page.locator(`.tile[data-figure=${figure}] .tilevalue`).textContent());
                    const later = await metric(page, family);
                    assert.ok(before <= shown && shown <= later, `${figure}: ${before} <= ${shown} <= ${later}`);
                    assert.ok(shown >= 1, `${figure}: the visitor's request counted`);
                }
                await assertLayout(page, 'the dashboard');
                await page.screenshot({ path: path.join(SHOTS, `dashboard-${name}.png`), fullPage: true });
            } finally {
                await page.context().close();
            }
        });
    }

    // Folded on a phone, open on a desktop; every page two taps away from the phone's dashboard.
    for (const [name, viewport] of VIEWPORTS) {
        test(`menu at ${name} width`, async () => {
            const page = await open(viewport);
            try {
                const groups = page.locator('nav.menu .menugroups');
                const heading = page.locator('nav.menu label.topmenu');
                assert.deepEqual(await page.locator('nav.menu h2').allTextContents(), GROUPS);
                if (name === 'phone') {
                    assert.equal(await groups.isVisible(), false, 'folded on the phone');
                    const box = await page.locator('nav.menu').boundingBox();
                    assert.ok(box.height < 120, `the folded menu is one line: ${JSON.stringify(box)}`);
                    await heading.click();
                    assert.equal(await groups.isVisible(), true, 'one tap opens it');
                    await page.screenshot({ path: path.join(SHOTS, `menu-open-${name}.png`) });
                    await heading.click();
                    assert.equal(await groups.isVisible(), false, 'and the next folds it');
                } else {
                    assert.equal(await groups.isVisible(), true, 'open on the desktop');
                }
                const links = await page.locator('nav.menu a').evaluateAll(
                    (as) => as.map((a) => ({ label: a.textContent, href: a.getAttribute('href') })));
                for (const { label, href } of links) {
                    await page.goto('http://korvane/');
                    let taps = 0;
                    if (!(await groups.isVisible())) {
                        await heading.click();
                        taps++;
                    }
                    await Promise.all([page.waitForNavigation(),
                        page.locator('nav.menu').getByRole('link', { name: label, exact: true }).click()]);
                    taps++;
                    assert.ok(taps <= 2, `${label}: ${taps} taps`);
                    assert.equal(new URL(page.url()).pathname, new URL(href, 'http://korvane/').pathname);
                    const current = await page.locator('nav.menu a[aria-current=page]').allTextContents();
                    assert.deepEqual(current, [label], `${label} is marked as the page shown`);
                    assert.equal(await groups.isVisible(), name !== 'phone', `${label}: the menu folded again on the phone`);
                }
            } finally {
                await page.context().close();
            }
        });
    }

    // The charts' figure of active connections is the live count, the one /metrics gives and the one
    // the connections page totals (each request counts itself: a quiet proxy serves only it).
    for (const [name, viewport] of VIEWPORTS) {
        test(`one count of active connections at ${name} width`, async () => {
            const page = await open(viewport);
            try {
                const figure = async () => {
                    const shown = await page.locator('.pagebody [data-figure=active-connections]').allTextContents();
                    assert.equal(shown.length, 1, `one figure: ${shown}`);
                    return Number(shown[0]);
                };
                let agreed = false;
                for (let attempt = 0; attempt < 5 && !agreed; attempt++) {
                    await page.goto('http://korvane/stats');
                    agreed = await figure() === await metric(page, 'korvane_connections_active');
                }
                assert.ok(agreed, 'the statistics page and /metrics agree');
                await assertLayout(page, 'the statistics page');
                await page.screenshot({ path: path.join(SHOTS, `stats-${name}.png`), fullPage: true });

                await page.goto('http://korvane/connections');
                const total = (await page.locator('body').textContent()).match(/Total Active Connections: (\d+)/);
                assert.ok(total, 'the connections page totals them');
                assert.equal(await figure(), Number(total[1]), 'the chart and the table agree');
                await assertLayout(page, 'the connections page');
                await page.screenshot({ path: path.join(SHOTS, `connections-${name}.png`), fullPage: true });
            } finally {
                await page.context().close();
            }
        });
    }
});
