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

  // Requests still waiting for their answer, by page: named if the walk dies waiting for a page.
  const pending = new Map();
  const watched = [];
  function watch(page, tag) {
    watched.push([page, tag]);
    page.on('request', (r) => pending.set(r, [tag, Date.now()]));
    page.on('requestfailed', (r) => pending.delete(r));
    page.on('requestfinished', (r) => {
      pending.delete(r);
      const took = r.timing().responseEnd;
      if (took > 10000) problems.push(`[${tag}] slow answer: ${r.method()} ${r.url()} took ${Math.round(took)} ms`);
    });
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

  // A step that throws ends the walk: what it saw so far, the requests still unanswered and each
  // page as it stands are kept, so that a failure on a slow machine says where it waited.
  process.on('uncaughtException', async (e) => {
    console.error(e);
    console.log(`\nthe walk stopped; ${problems.length} problem(s) before it`);
    for (const p of problems) console.log(p);
    for (const [r, [tag, since]] of pending) {
      console.log(`[${tag}] unanswered for ${Date.now() - since} ms: ${r.method()} ${r.url()}`);
    }
    const within = (p) => Promise.race([p, new Promise((r) => setTimeout(r, 10000))]);
    for (const [page, tag] of watched) {
      if (page.isClosed()) continue;
      console.log(`[${tag}] at ${page.url()}`);
      await within(page.screenshot({ path: `${out}/stopped-${tag}.png`, fullPage: true }).catch(() => {}));
    }
    process.exit(1);
  });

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
