// Walks the dashboard of a keldra that runs as a compose stack, in Debian's chromium: Settings ›
// Server shows the deployment controller's report per unit, and Backups shows the machine's
// repository ready and an application's backup plan, its runs and its snapshots, and the stack's
// own application with the compose file the server read. Saves a
// screenshot of each and ends with status 1 on a failed check, a page error, a console error or
// a server error. The stack test (tests/e2e/stack_test.cpp) runs it once its stack has backed
// up APP; by hand:
//   BASE=http://127.0.0.1:8080 ADMIN_EMAIL=… ADMIN_PASSWORD=… APP=photos node scripts/stack-walk.mjs
import { browserWalk } from './walk.mjs';

const { BASE: base, ADMIN_EMAIL: email, ADMIN_PASSWORD: password, APP: app } = process.env;
if (!base || !email || !password || !app) {
  console.error('BASE, ADMIN_EMAIL, ADMIN_PASSWORD and APP must be set');
  process.exit(2);
}
const walk = await browserWalk(base, process.env.SHOTS || '/tmp/corvane-stack-walk');
const { check, shot, log } = walk;
const page = await (await walk.newContext()).newPage();
walk.watch(page, 'stack');

try {
  const signedIn = await page.request.post('/api/v1/auth/login', { data: { email, password } });
  check(signedIn.ok(), `the administrator signs in (${signedIn.status()})`);

  // Settings › Server: the units as the controller last applied them, none in error.
  await page.goto('/admin/server');
  await page.waitForSelector('#settings .deployment-units', { timeout: 30000 });
  const stack = (await page.innerText('#settings .deployment-status')).replace(/\s+/g, ' ');
  log('stack:', stack.slice(0, 300));
  check(/app applied/.test(stack), `the server's unit shows as applied (${stack.slice(0, 200)})`);
  check(/traefik applied gateway disabled/.test(stack), 'the gateway unit shows the gateway disabled');
  check((await page.locator('#settings .deployment-error').count()) === 0, 'no unit shows an error');
  await shot(page, 'stack-server-desktop-light');

  // Backups: the repository ready, then the application's plan, runs and snapshots.
  await page.goto('/backups');
  await page.waitForSelector('.appbackup-readiness >> text=local repository', { timeout: 30000 });
  const readiness = (await page.textContent('.appbackup-readiness')).replace(/\s+/g, ' ');
  check(/controller running/.test(readiness), `the page finds the stack's controller (${readiness})`);
  check((await page.locator('.appbackup-repo .notice.warn').count()) === 0, 'the repository shows no warning');
  // The page reads the applications once, from the latest collection: a collection that just
  // missed the application would hide it until the page is opened again.
  const row = page.locator('tr.appbackup-app', { hasText: app });
  for (let attempt = 1; ; attempt++) {
    try {
      await row.waitFor({ timeout: 20000 });
      break;
    } catch (e) {
      const listed = await (await page.request.get('/api/v1/applications')).text();
      log(`${app} not in the list (attempt ${attempt}); the server lists: ${listed.slice(0, 400)}`);
      if (attempt === 3) {
        await shot(page, 'stack-backups-missing-app');
        throw e;
      }
      await page.reload();
    }
  }
  await row.locator('button', { hasText: 'Plan' }).click();
  const panel = page.locator('.appbackup-app-panel');
  await panel.locator('.appbackup-snapshot').first().waitFor({ timeout: 30000 });
  const paths = await panel.locator('.appbackup-path').count();
  const snapshots = await panel.locator('.appbackup-snapshot').count();
  const succeeded = await panel.locator('.appbackup-run.phase-succeeded').count();
  check(paths >= 2, `the plan lists the volume and the bind directory (${paths} paths)`);
  check(snapshots === 2, `the application's two snapshots are listed (${snapshots})`);
  check(succeeded === 3, `two backups and a restore show as succeeded (${succeeded})`);
  await shot(page, 'stack-backups-desktop-light');

  // The stack's own application: its compose file as the server read it on this machine.
  await page.goto('/applications/1/keldra');
  const compose = page.locator('pre[aria-label="Compose file"]', { hasText: 'keldra-controller:' });
  await compose.waitFor({ timeout: 30000 });
  const read = await compose.innerText();
  check(read.includes('# \u2500\u2500 ') && !read.includes('Reconstructed from'), `the compose file shows as read (${read.slice(0, 200)})`);
  check((await page.locator('.segmented button.active', { hasText: 'Compose files' }).count()) === 1, 'the read files are the chosen view');
  check((await page.locator('.compose-source').count()) === 0, 'no note says a file went unread');
  await shot(page, 'stack-application-desktop-light');
} catch (e) {
  check(false, `the walk went through: ${e.message}`);
}
process.exit(await walk.finish());
