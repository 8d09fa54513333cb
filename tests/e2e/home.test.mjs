// The home page in a real headless Chromium: phone and desktop widths, both
// languages, both colour schemes, and the copy buttons. Screenshots go to
// home-screenshots/ in the test's working folder, to be looked at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { startRelay } from './harness.mjs';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const OUT = path.resolve(process.env.TARVO_SCREENSHOTS ?? 'home-screenshots');
const TITLES = { zh: 'tarvo 使用说明', en: 'tarvo quick start' };
const COPIED = { zh: '✓ 已复制', en: '✓ Copied' };
const ACCENT = { light: 'rgb(15, 123, 95)', dark: 'rgb(63, 185, 143)' };

describe('home page in a browser', () => {
  let relay;
  let browser;
  before(async () => {
    assert.ok(existsSync(CHROMIUM), `no browser at ${CHROMIUM}: run scripts/setup.sh`);
    mkdirSync(OUT, { recursive: true });
    relay = await startRelay();
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
    await browser.defaultBrowserContext().overridePermissions(relay.base, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
  });

  // A page whose console errors, script errors and policy violations are
  // collected; nothing of the kind may happen on the home page.
  async function open(width, lang, scheme) {
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`script: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request: ${r.url()}`));
    await page.evaluateOnNewDocument(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`policy: ${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    await page.setViewport({ width, height: 800 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    const res = await page.goto(`${relay.base}/?lang=${lang}`, { waitUntil: 'load' });
    assert.equal(res.status(), 200);
    page.problems = problems;
    return page;
  }

  test('served over HTTP with its headers, HEAD without a body', async () => {
    const get = await fetch(`${relay.base}/`, { headers: { 'Accept-Language': 'en-US,en;q=0.9' } });
    assert.equal(get.status, 200);
    assert.equal(get.headers.get('content-language'), 'en');
    const policy = get.headers.get('content-security-policy');
    assert.match(policy, /^default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-[A-Za-z0-9+/]{43}='; /);
    assert.equal(get.headers.get('referrer-policy'), 'no-referrer');
    assert.ok((await get.text()).includes(`<code>${relay.base}/mcp</code>`));

    const head = await fetch(`${relay.base}/`, { method: 'HEAD', headers: { 'Accept-Language': 'zh-TW' } });
    assert.equal(head.status, 200);
    assert.equal(head.headers.get('content-security-policy'), policy);
    assert.equal(head.headers.get('content-language'), 'zh-CN');
    assert.equal(await head.text(), '');

    const sh = await fetch(`${relay.base}/install.sh`);
    assert.equal(sh.headers.get('content-type'), 'text/x-shellscript; charset=utf-8');
    assert.equal(sh.headers.get('cache-control'), 'no-store');
    const script = await sh.text();
    assert.ok(script.includes(`\nrelay='${relay.base}'\n`));
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvo-install-'));
    try {
      writeFileSync(path.join(dir, 'install.sh'), script);
      execFileSync('sh', ['-n', path.join(dir, 'install.sh')]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }

    const ps = await fetch(`${relay.base}/install.ps1`, { method: 'HEAD' });
    assert.equal(ps.status, 200);
    assert.equal(ps.headers.get('content-type'), 'text/plain; charset=utf-8');
  });

  for (const width of [375, 1280]) {
    for (const lang of ['zh', 'en']) {
      for (const scheme of ['light', 'dark']) {
        test(`${width} px, ${lang}, ${scheme}`, async () => {
          const page = await open(width, lang, scheme);
          try {
            const seen = await page.evaluate(() => ({
              root: document.documentElement.lang,
              title: document.title,
              heading: document.querySelector('h1').innerText,
              // Only the chosen language shows.
              hidden: [...document.querySelectorAll('body [lang]')].filter(
                (e) => e.lang !== document.documentElement.lang && e.getClientRects().length > 0,
              ).length,
              overflow: document.documentElement.scrollWidth - window.innerWidth,
              badge: getComputedStyle(document.querySelector('.num')).backgroundColor,
            }));
            assert.equal(seen.root, lang === 'zh' ? 'zh-CN' : 'en');
            assert.equal(seen.title, TITLES[lang]);
            assert.equal(seen.heading, TITLES[lang]);
            assert.equal(seen.hidden, 0, 'elements of the other language are visible');
            assert.ok(seen.overflow <= 0, `page is ${seen.overflow} px wider than the screen`);
            assert.equal(seen.badge, ACCENT[scheme]);
            await page.screenshot({ path: path.join(OUT, `home-${width}-${lang}-${scheme}.png`), fullPage: true });
            assert.deepEqual(page.problems, []);
          } finally {
            await page.close();
          }
        });
      }
    }
  }

  test('copy buttons put the block text on the clipboard', async () => {
    const page = await open(1280, 'en', 'light');
    try {
      await page.bringToFront();
      const blocks = [
        ['.cmd > code', `${relay.base}/mcp`],
        ['.cmd.sh > code', `curl -fsSL ${relay.base}/install.sh | sh`],
        ['.cmd.ps > code', `irm ${relay.base}/install.ps1 | iex`],
      ];
      for (const [selector, want] of blocks) {
        const block = await page.evaluateHandle(
          (sel, text) => [...document.querySelectorAll(sel)].find((c) => c.textContent === text)?.parentElement,
          selector,
          want,
        );
        const button = await block.$('button[data-copy]');
        assert.ok(button, `no copy button beside "${want}"`);
        await button.click();
        await page.waitForFunction((b) => b.hasAttribute('data-copied'), { timeout: 2000 }, button);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
        const shown = await button.evaluate((b) => ({ text: b.innerText, bg: getComputedStyle(b).backgroundColor }));
        assert.equal(shown.text, COPIED.en);
        assert.equal(shown.bg, ACCENT.light);
        if (selector === '.cmd > code') {
          await page.screenshot({ path: path.join(OUT, 'home-copied.png'), clip: { x: 0, y: 0, width: 1280, height: 420 } });
        }
        // The copied state goes away again by itself.
        await page.waitForFunction((b) => !b.hasAttribute('data-copied'), { timeout: 4000 }, button);
        assert.equal(await button.evaluate((b) => b.innerText), 'Copy');
      }
      // A click elsewhere copies nothing.
      await page.evaluate(() => navigator.clipboard.writeText('unchanged'));
      await page.click('h1');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'unchanged');
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  });
});
