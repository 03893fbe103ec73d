// The section editor in a real headless Chromium at desktop and phone widths: a section's page is
// reached at an address of its own, shows titles rather than internal keys, fits the screen, and
// Delete asks first (dismissed, the entry stays without a reload; accepted, it goes). Without
// scripts Delete answers with a confirmation page whose form deletes.
//
// KORVANE_BIN names the proxy binary; CHROMIUM may name another browser. Screenshots go to
// SCREENSHOT_DIR (default: korvane-browser-screenshots in the temp folder).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
    ADMIN, CHROMIUM, DESKTOP, launchThroughProxy, SHOTS, startProxy, stopProxy, WAIT_MS,
} from './support.mjs';

const PHONE = { width: 390, height: 844 };

describe('the section editor in Chromium', () => {
    let dir, proxy, browser;

    before(async () => {
        dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-editor-'));
        fs.mkdirSync(SHOTS, { recursive: true });
        proxy = await startProxy(dir);
        browser = await launchThroughProxy(chromium, proxy.port);
    });

    after(async () => {
        await browser?.close();
        const status = proxy && await stopProxy(proxy);
        if (proxy) {
            const log = fs.readFileSync(proxy.log, 'utf8');
            assert.deepEqual(status, { code: 0, signal: null }, `korvane did not stop cleanly (files in ${dir}):\n${log}`);
        }
        fs.rmSync(dir, { recursive: true, force: true });
    });

    // A logged-in page of the given size at `address`, typed as a bookmark would be (no Referer).
    async function open(viewport, address, options = {}) {
        const context = await browser.newContext({ viewport, ...options });
        context.setDefaultTimeout(WAIT_MS);
        const page = await context.newPage();
        page.alerts = [];
        page.on('dialog', (dialog) => { page.alerts.push(dialog.message()); dialog.dismiss().catch(() => {}); });
        await page.goto(address);
        await page.locator('input[name=username]').fill(ADMIN.user);
        await page.locator('input[name=password]').fill(ADMIN.password);
        await Promise.all([page.waitForNavigation(), page.locator('input[type=submit][value="Log in"]').click()]);
        return page;
    }

    async function fits(page, what, viewport) {
        const widths = await page.evaluate(() => ({
            scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
        assert.ok(widths.scroll <= widths.client, `${what} scrolls sideways at ${viewport.width}px: ${JSON.stringify(widths)}`);
    }

    const entries = (page, comment) => page.locator('table.entrydialog', { hasText: comment });

    for (const [name, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
        test(`a section page at ${name} width: titles, its own address, Delete asks first`, async () => {
            // The bookmark of a section: after the login the section itself is shown.
            const page = await open(viewport, 'http://korvane/config?section=url-filtering');
            try {
                assert.equal(await page.locator('tr.dialoghead', { hasText: 'URL filter' }).locator('.sectionkey').textContent(),
                    'url-filtering', 'the title, with its key as a hint');
                assert.equal(await page.locator('text=url-filtering section').count(), 0, 'a heading made of the key');
                const options = await page.locator('select[name=section] option').evaluateAll(
                    (all) => all.slice(1).map((o) => ({ key: o.value, label: o.textContent.trim() })));
                const labels = options.map((o) => o.label);
                assert.deepEqual(labels, [...labels].sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase())),
                    'sorted by title');
                assert.ok(options.some((o) => o.key === 'url-filtering' && o.label === 'URL filter'), JSON.stringify(options));
                assert.ok(options.some((o) => o.key === 'forward' && o.label === 'Upstream proxies'), JSON.stringify(options));
                assert.equal(await page.locator('input[type=submit][value=Submit]').count(), 0, 'a button called Submit');
                assert.equal(await page.locator('a[href*="token="]').count(), 0, 'a token in a link');
                await fits(page, 'the URL filter section', viewport);
                await page.screenshot({ path: path.join(SHOTS, `section-page-${name}.png`), fullPage: true });

                // A copy to delete, so that the shipped entry stays for the other width.
                const original = entries(page, 'blocked paths');
                const count = await original.count();
                await Promise.all([page.waitForNavigation(), original.first().locator('button', { hasText: 'Clone' }).click()]);
                assert.equal(new URL(page.url()).search, '?section=url-filtering', 'the section\'s address after an action');
                assert.equal(await entries(page, 'blocked paths').count(), count + 1);

                // Dismissed: the dialog closes, nothing is sent and the page stays as it was.
                await page.evaluate(() => { window.__same = true; });
                await entries(page, 'blocked paths').first().locator('button', { hasText: 'Delete' }).click();
                const dialog = page.locator('dialog#deletedialog');
                assert.ok(await dialog.isVisible(), 'Delete asks first');
                assert.equal(await dialog.locator('#deleteentry').textContent(), 'blocked paths');
                const box = await dialog.boundingBox();
                assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `the dialog outside the screen: ${JSON.stringify(box)}`);
                await page.screenshot({ path: path.join(SHOTS, `section-delete-dialog-${name}.png`) });
                await dialog.locator('button', { hasText: 'Keep it' }).click();
                assert.equal(await dialog.isVisible(), false);
                assert.equal(await page.evaluate(() => window.__same), true, 'the page was reloaded');
                assert.equal(await entries(page, 'blocked paths').count(), count + 1, 'dismissing kept the entry');

                // Accepted: the entry is gone.
                await entries(page, 'blocked paths').first().locator('button', { hasText: 'Delete' }).click();
                await Promise.all([page.waitForNavigation(), dialog.locator('button[value=delete]').click()]);
                assert.equal(await entries(page, 'blocked paths').count(), count, 'accepting removed the entry');
                assert.equal(await page.locator('text=Nothing was changed').count(), 0);
                await fits(page, 'the section after a delete', viewport);

                // Another section typed as an address: shown at once, no form sent.
                await page.goto('http://korvane/config?section=network');
                assert.equal(await page.locator('.sectionkey').first().textContent(), 'network');
                assert.equal(await page.locator('input[name=action][value=global]').count(), 1);
                await fits(page, 'the network section', viewport);
                assert.deepEqual(page.alerts, [], 'a browser dialog opened');
            } finally {
                await page.context().close();
            }
        });
    }

    test('without scripts Delete answers with a confirmation page', async () => {
        const page = await open(PHONE, 'http://korvane/config?section=url-filtering', { javaScriptEnabled: false });
        try {
            const count = await entries(page, 'blocked paths').count();
            await Promise.all([page.waitForNavigation(), entries(page, 'blocked paths').first().locator('button', { hasText: 'Clone' }).click()]);
            await Promise.all([page.waitForNavigation(), entries(page, 'blocked paths').first().locator('button', { hasText: 'Delete' }).click()]);
            assert.equal(await page.locator('text=Delete this entry of Deny list').count(), 1, 'the confirmation page');
            await fits(page, 'the confirmation page', PHONE);
            await page.screenshot({ path: path.join(SHOTS, 'section-delete-page-phone.png'), fullPage: true });
            await Promise.all([page.waitForNavigation(), page.locator('a', { hasText: 'Keep it' }).click()]);
            assert.equal(await entries(page, 'blocked paths').count(), count + 1, 'kept');
            await Promise.all([page.waitForNavigation(), entries(page, 'blocked paths').first().locator('button', { hasText: 'Delete' }).click()]);
            await Promise.all([page.waitForNavigation(), page.locator('input[type=submit][value=Delete]').click()]);
            assert.equal(await entries(page, 'blocked paths').count(), count, 'deleted');
        } finally {
            await page.context().close();
        }
    });
});
