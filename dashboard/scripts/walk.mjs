// What every browser walk of the dashboard shares: Debian's chromium through playwright-core,
// pages watched for console errors, page errors, failed requests and error answers, CSP
// violations reported, screenshots whose shown messages must read as sentences, checks that log
// as they go, and the verdict at the end.
// PLAYWRIGHT_DIR names another playwright-core installation; CHROMIUM another browser.
import { createRequire } from 'node:module';
import fs from 'node:fs';

const { chromium } = process.env.PLAYWRIGHT_DIR
  ? createRequire(`${process.env.PLAYWRIGHT_DIR}/`)('playwright-core')
  : await import('playwright-core');

export async function browserWalk(base, out) {
  fs.mkdirSync(out, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });

  const problems = [];
  const log = (...a) => console.log(new Date().toISOString().slice(11, 19), ...a);

  function watch(page, tag) {
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') problems.push(`[${tag}] console.${m.type()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`[${tag}] pageerror: ${e.message}`));
    page.on('requestfailed', (r) => {
      const f = r.failure()?.errorText ?? '';
      if (!f.includes('ERR_ABORTED')) problems.push(`[${tag}] requestfailed: ${r.url()} ${f}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 400) problems.push(`[${tag}] HTTP ${r.status()} ${r.request().method()} ${r.url()}`);
    });
  }

  async function newContext(opts = {}) {
    const ctx = await browser.newContext({ baseURL: base, viewport: { width: 1280, height: 900 }, ...opts });
    await ctx.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber}`),
      );
    });
    return ctx;
  }

  const check = (cond, what) => {
    if (!cond) problems.push(`CHECK FAILED: ${what}`);
    log(cond ? 'ok  ' : 'FAIL', what);
  };

  // Every message shown to a user reads as a sentence: a server's reason passed on in lower case
  // ("this deployment has no controller sidecar…") fails the walk on whichever page shows it.
  async function sentences(page, name) {
    const texts = await page.$$eval('.error-box > span, .notice, .form-error', (els) =>
      els.map((e) => (e.textContent ?? '').trim()).filter(Boolean),
    );
    for (const t of texts.filter((x) => /^[a-z]/.test(x))) {
      check(false, `${name}: the message "${t.slice(0, 100)}" starts as a sentence`);
    }
  }

  // A whole-page picture waits for the page to settle and paints it all; four looks taken side by
  // side on a busy machine can take longer than the default half minute.
  async function shot(page, name) {
    await page.waitForTimeout(250);
    await page.screenshot({ path: `${out}/${name}.png`, fullPage: true, timeout: 120000 });
    log('shot', name);
    await sentences(page, name);
  }

  // Closes the browser, lists the problems and gives the exit status. Signed-out visits, a wrong
  // password and a used invitation bring expected 4xx answers (and the browser's "Failed to load
  // resource" line for each); anything else is a fault.
  async function finish() {
    await browser.close();
    console.log(`\n${problems.length} problem(s)`);
    for (const p of problems) console.log(p);
    const fatal = (p) =>
      p.startsWith('CHECK FAILED') ||
      p.includes('pageerror') ||
      p.includes('CSP') ||
      / HTTP 5\d\d /.test(p) ||
      (p.includes('console.error') && !p.includes('Failed to load resource'));
    return problems.some(fatal) ? 1 : 0;
  }

  return { browser, problems, log, watch, newContext, check, shot, finish };
}
