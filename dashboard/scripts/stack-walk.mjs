// Walks the dashboard of a keldra that runs as a compose stack, in Debian's chromium: Settings ›
// Server shows the deployment controller's report per unit, and Backups shows the machine's
// repository ready and an application's backup plan, its runs and its snapshots, and the stack's
// own application with the compose file the server read, then Ports keeps the machine's port
// while the cluster port changes and refuses a port the machine uses. Saves a
// screenshot of each and ends with status 1 on a failed check, a page error, a console error or
// a server error. The stack test (tests/e2e/stack_test.cpp) runs it once its stack has backed
// up APP; by hand:
//   BASE=http://127.0.0.1:8080 ADMIN_EMAIL=… ADMIN_PASSWORD=… APP=photos [BUSY_PORT=… RAFT_PORT=…]
//   node scripts/stack-walk.mjs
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

  // Settings › Server › Ports: the machine's published port (BASE's), not the container's listen
  // address; the listen address the stack file sets is not offered; a port the machine already
  // uses (BUSY_PORT) is refused; the cluster port alone (RAFT_PORT) is saved with the dashboard's
  // port kept. The test then finds the dashboard where it was.
  const { BUSY_PORT: busy, RAFT_PORT: raft } = process.env;
  if (busy && raft) {
    await page.goto('/admin/server');
    const http = page.locator('input[aria-label="HTTP port"]');
    await http.waitFor({ timeout: 30000 });
    const published = new URL(base).port;
    check((await http.inputValue()) === published, `the HTTP port shows the machine's port ${published} (${await http.inputValue()})`);
    check((await page.locator('input[aria-label="Listen address"]').count()) === 0, 'the listen address is not offered in a stack');
    check((await page.locator('.settings-addr-stack').count()) === 1, 'the page says the stack file sets the listen address');
    const form = page.locator('form.inline-form', { has: http });
    const save = form.locator('button', { hasText: 'Save ports' });
    await http.fill(busy);
    await save.click();
    const refused = form.locator('.error-box');
    await refused.waitFor({ timeout: 30000 });
    const said = (await refused.innerText()).replace(/\s+/g, ' ');
    check(said.includes(`Port ${busy} is already in use on this machine`), `a port the machine uses is refused (${said})`);
    await shot(page, 'stack-ports-refused-desktop-light');
    await http.fill(published);
    await form.locator('input[aria-label="Cluster port"]').fill(raft);
    await save.click();
    const saved = form.locator('.notice.ok');
    await saved.waitFor({ timeout: 30000 });
    log('ports saved:', (await saved.innerText()).replace(/\s+/g, ' '));
  }
} catch (e) {
  check(false, `the walk went through: ${e.message}`);
}
process.exit(await walk.finish());
