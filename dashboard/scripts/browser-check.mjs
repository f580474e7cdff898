// Walks the dashboard of a running keldra in Debian's chromium and saves screenshots of every
// page in both themes at desktop (1280 px) and phone (390 px) width, where each page must fit its
// width and pass axe-core without a serious or critical finding; prints console errors and CSP
// violations and ends with status 1 on a failed check, a page error, a CSP violation, a console
// error or a server error.
// ctest runs it through scripts/browser-test, which starts a fresh server for it. By hand:
//   BASE=http://127.0.0.1:PORT SHOTS=/tmp/shots node scripts/browser-check.mjs
// The server must be fresh (no account yet): the walk registers the first administrator.
// PLAYWRIGHT_DIR names another playwright-core installation; CHROMIUM another browser (walk.mjs).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import { browserWalk } from './walk.mjs';

const base = process.env.BASE;
if (!base) {
  console.error('BASE must name the server, e.g. http://127.0.0.1:8080');
  process.exit(2);
}
const out = process.env.SHOTS || '/tmp/corvane-browser-check';
fs.mkdirSync(out, { recursive: true });

const { browser, problems, log, watch, newContext, check, shot, finish } = await browserWalk(base, out);

const admin = { email: 'admin@example.com', password: 'corvane-admin-1' };
const invited = { email: 'bob@example.com', password: 'corvane-bob-22' };

// 1. First account, through the setup wizard: the sign-in page sends a fresh server there.
const ctxA = await newContext({ colorScheme: 'dark' });
const page = await ctxA.newPage();
watch(page, 'admin');
await page.goto('/');
await page.waitForURL('**/setup');
await page.waitForSelector('form fieldset');
await page.waitForTimeout(300);
check(/set up/i.test(await page.textContent('h1')), 'a fresh server opens the setup wizard');
// Joining a cluster instead: the address check dials the node before any account exists.
await page.click('text=Join an existing cluster instead');
// The panel's toggle event comes after the click: give the set-up form its moment to step aside.
await page
  .waitForFunction(() => [...document.querySelectorAll('.btn.primary')].filter((b) => b.offsetParent !== null).length === 1, null, { timeout: 5000 })
  .catch(() => {});
check(
  (await page.locator('.btn.primary:visible').count()) === 1,
  'while joining, the wizard shows one primary button',
);
await page.fill('input[aria-label="Cluster node URL"]', base);
await page.click('text=Check the address');
await page.waitForFunction(() =>
  /answers\.|does not answer/.test(document.querySelector('.join-cluster .inline-form span')?.textContent ?? ''));
check(/ answers\./.test(await page.textContent('.join-cluster .inline-form span')),
  'the wizard checks that a cluster node answers before the token is spent');
await shot(page, 'setup-join-desktop-dark');
await page.click('text=Join an existing cluster instead');
await page.fill('input[type=email]', admin.email);
await page.fill('input[autocomplete=new-password] >> nth=0', admin.password);
await page.fill('input[autocomplete=new-password] >> nth=1', admin.password);
await page.click('text=Preview .env');
await page.waitForSelector('.env-preview');
const previewText = await page.textContent('.env-preview');
check(previewText.includes('# Server Configuration') && !/JWT_SECRET=[0-9a-f]/.test(previewText),
  'the .env preview shows the file without its secrets');
await shot(page, 'setup-desktop-dark');
await page.click('button:has-text("Finish setup")');
await page.waitForURL(base + '/');

// 2. Overview with this machine live.
await page.waitForSelector('.host-card', { timeout: 20000 });
// All of the card's values: a pegged CPU can read 100 % for a long while, memory and load move.
const values = async () =>
  (await page.locator('.host-card .metric-row .metric-value').allTextContents()).join(' | ');
const first = await values();
log('overview values', first);
let changed = false;
for (let i = 0; i < 15 && !changed; i++) {
  await page.waitForTimeout(1000);
  const now = await values();
  changed = now !== first && !now.includes('–');
}
check(changed, `overview values change live (${first} -> ${await values()})`);
const card = (await page.textContent('.host-card')).replace(/\s+/g, ' ');
log('overview card:', card);
check(card.includes(os.hostname()), `overview shows this machine (${os.hostname()})`);
log('connection:', await page.textContent('.connection'));
await shot(page, 'overview-desktop-dark');

// 3. Machines.
await page.click('nav.mainnav >> text=Machines');
await page.waitForSelector('.machine');
log('machine card:', (await page.textContent('.machine')).replace(/\s+/g, ' '));
check((await page.locator('text=Identity changes waiting for review').count()) === 0, 'no review panel while nothing waits');
await shot(page, 'machines-desktop-dark');

// 4. Stats.
await page.goto('/machines/1/stats');
await page.waitForSelector('.uplot canvas', { timeout: 20000 });
// A chart counts as drawn when its canvas holds painted pixels, not just an empty frame.
const paintedCharts = () =>
  [...document.querySelectorAll('.uplot canvas')].filter((c) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  }).length;
await page.waitForFunction(`(${paintedCharts})() >= 4`, null, { timeout: 20000 }).catch(() => {});
const tiles = async () => (await page.locator('.tiles').textContent()).replace(/\s+/g, ' ');
const t0 = await tiles();
log('stats tiles', t0);
log('charts', await page.locator('.uplot').count(), 'empty charts', await page.locator('.chart-empty').count());
const painted = await page.evaluate(paintedCharts);
check(painted >= 4, `stats page draws its charts (${painted} painted)`);
let tChanged = false;
for (let i = 0; i < 15 && !tChanged; i++) {
  await page.waitForTimeout(1000);
  tChanged = (await tiles()) !== t0;
}
check(tChanged, 'stats tiles change live');
const notice = page.locator('.notice');
if (await notice.count()) log('stats notices:', await notice.allTextContents());
const errs = page.locator('.error-box');
if (await errs.count()) log('stats errors:', await errs.allTextContents());
log('subtitle:', await page.locator('.page-header').textContent());
await shot(page, 'stats-desktop-dark');
for (const r of ['5 min', '6 h', '24 h']) {
  await page.click(`.segmented >> text="${r}"`);
  await page.waitForSelector('.uplot canvas', { timeout: 20000 });
  await page.waitForTimeout(300);
}
await page.click('.segmented >> text="5 min"');
await page.waitForSelector('.uplot canvas');
await page.waitForTimeout(300);
await shot(page, 'stats-5m-desktop-dark');

// 5. Settings and cluster pages, each at its own address.
await page.click('nav.mainnav >> text=Settings');
await page.waitForURL(base + '/admin');
await page.waitForSelector('table.users tbody tr');
log('users:', (await page.textContent('table.users')).replace(/\s+/g, ' '));
await page.fill('input[aria-label="E-mail address to invite"]', '  Bob@Example.com ');
await page.click('text=Create invitation');
await page.waitForSelector('input[aria-label="Invitation link"]');
const link = await page.inputValue('input[aria-label="Invitation link"]');
log('invitation link', link);
check(link.startsWith(base + '/auth?invite='), 'invitation link points at this server');
await shot(page, 'admin-users-desktop-dark');
// Google sign-in settings: the secret is taken, and only reported back as stored.
await page.click('.subnav >> text=Sign-in');
await page.waitForURL(base + '/admin/sign-in');
await page.fill('input[aria-label="Web client id"]', 'walk-client.apps.googleusercontent.com');
await page.fill('input[aria-label="Web client secret"]', 'walk-client-secret');
await page.click('text=Save Google settings');
await page.waitForSelector('#google >> text=Saved.');
check(
  (await page.getAttribute('input[aria-label="Web client secret"]', 'placeholder'))?.startsWith('stored'),
  'Google web client saved with its secret stored',
);
check((await page.inputValue('input[aria-label="Web client secret"]')) === '', 'Google secret not shown again');
await page.click('.subnav >> text=Server');
await page.waitForURL(base + '/admin/server');
await page.waitForSelector('#settings .settings-group');
log('settings:', (await page.textContent('#settings')).replace(/\s+/g, ' ').slice(0, 200));
// The stack's state: in a container the planted controller report shows per unit; elsewhere
// the section says that changes wait for a restart.
{
  const where = (await (await page.request.get('/api/v1/settings/deployment')).json()).data;
  if (where.in_container && !where.managed_externally) {
    await page.waitForSelector('#settings .deployment-units');
    const stack = (await page.innerText('#settings .deployment-status')).replace(/\s+/g, ' ');
    check(/traefik error apply failed \(attempt 2, retrying\)/.test(stack), `the failed unit shows its retry (${stack.slice(0, 160)})`);
    check(/port 443 is already in use/.test(stack), 'the failed unit shows its error');
    check(/compose applied/.test(stack), 'the applied units show their phase');
  } else {
    await page.waitForSelector('#settings >> text=/managed externally|outside a container/');
  }
}
await page.fill('input[aria-label="Machine name"]', 'walked-machine');
await page.click('text=Save server settings');
await page.waitForSelector('#settings .notice');
check(/restart/i.test(await page.textContent('#settings .notice')), 'a saved setting tells how it applies');
check(await page.locator('text=Switch database…').isDisabled(), 'the database switch waits for the data-loss confirmation');
// Updates: the running and the newest release, the switch for automatic updates, and an update
// on request with its outcome.
await page.waitForSelector('#settings .update-status');
await page.waitForSelector('#settings .update-latest >> text=v99.0.0', { timeout: 30000 });
{
  const section = (await page.innerText('#settings .update-section')).replace(/\s+/g, ' ');
  log('updates:', section.slice(0, 200));
  check((await page.textContent('#settings .update-current')) === '1.0.0', 'the update section names the running release');
  check(/An update is available: v99\.0\.0/.test(section), 'the update section offers the newer release');
}
await page.click('#settings >> text=Update now');
await page.waitForSelector('#settings .update-section >> text=/Pulling the latest image|failed|error/i', { timeout: 60000 });
{
  const outcome = (await page.innerText('#settings .update-section')).replace(/\s+/g, ' ');
  check(/Pulling the latest image and recreating the stack/.test(outcome), `update now reports its outcome (${outcome.slice(-160)})`);
  const desired = JSON.parse(await (await page.request.get('/api/v1/settings/deployment')).text()).data;
  log('desired generation after the update:', desired.desired_generation);
}
const auto = page.locator('input[aria-label="Install new releases automatically"]');
check(!(await auto.isChecked()), 'automatic updates start off');
// The switch follows the server's answer, not the click.
await auto.click();
await page.waitForSelector('#settings >> text=Automatic updates are on.');
check(await auto.isChecked(), 'the switch shows automatic updates on');
await auto.click();
await page.waitForSelector('#settings >> text=Automatic updates are off.');
check(!(await auto.isChecked()), 'the switch shows automatic updates off again');
await shot(page, 'admin-server-desktop-dark');
// Connectors: the add form tests a connection before saving it and reports what is missing.
await page.click('.subnav >> text=Connectors');
await page.waitForURL(base + '/admin/connectors');
await page.waitForSelector('#connectors form.connector-form');
await page.fill('#connectors input[placeholder="monitor@pve!keldra"]', 'monitor@pve!keldra');
await page.click('#connectors >> text=Test connection');
await page.waitForSelector('#connectors .error-box', { timeout: 20000 });
const connectorError = await page.textContent('#connectors .error-box');
log('connector test:', connectorError);
check(/endpoint, token_id and secret are required/i.test(connectorError), 'an incomplete connector form is refused');
await page.waitForSelector('#connectors form.netbird-form');
await page.click('#connectors >> text=Test NetBird');
await page.waitForSelector('#connectors form.netbird-form .error-box', { timeout: 20000 });
const netbirdError = await page.textContent('#connectors form.netbird-form .error-box');
log('netbird test:', netbirdError);
check(/secret is required/i.test(netbirdError), 'a NetBird form without a token is refused');
// The backup-server form tests the same way, on its own route.
await page.fill('form.backup-server-form input[placeholder="monitor@pbs!keldra"]', 'monitor@pbs!keldra');
await page.click('form.backup-server-form >> text=Test backup server');
await page.waitForSelector('form.backup-server-form .error-box', { timeout: 20000 });
check(
  /endpoint, token_id and secret are required/i.test(await page.textContent('form.backup-server-form .error-box')),
  'an incomplete backup-server form is refused',
);
check((await page.locator('#connectors form.photo-form input[type="password"]').count()) === 1, 'the wallpaper key has its form');
await shot(page, 'admin-connectors-desktop-dark');
// The walk's server leads a cluster of one, on the Cluster page of the top bar.
await page.click('nav.mainnav >> text=Cluster');
await page.waitForURL(base + '/admin/cluster');
await page.waitForSelector('table.cluster-nodes tbody tr');
check((await page.locator('main >> text=/\\bRaft\\b/').count()) === 0, 'the cluster page speaks of the cluster, not of Raft');
// The node's own operations wait behind a confirmation; a node that hears its leader shows no
// isolation.
await page.waitForSelector('.node-operations .cluster-isolation-ok');
await page.click('.node-operations >> text=Leave cluster');
check(await page.isVisible('.node-operations >> text=Leave the cluster'), 'leaving the cluster asks first');
await page.click('.node-operations .confirm >> text=Cancel');
check(
  (await page.locator('.node-operations button', { hasText: /^(Re-attach|Wipe state|Factory reset)$/ }).count()) === 3,
  'the cluster section offers re-attach, wipe and reset',
);
// "Add machine" on the overview: the URL, the token and the one line, then the wait for the new
// node. The token names the cluster's certificate authority after its secret.
await page.click('nav.mainnav >> text=Overview');
await page.waitForSelector('.host-card');
await page.click('.page-header >> text=Add machine');
await page.waitForSelector('.add-machine input[aria-label="Join command"]', { timeout: 20000 });
const joinCmd = await page.inputValue('.add-machine input[aria-label="Join command"]');
const joinToken = /"token":"([0-9a-f]{64}(?:\.[0-9a-f]{64})?)"/.exec(joinCmd)?.[1];
check(Boolean(joinToken), 'the join line carries a token');
check(
  (await page.inputValue('.add-machine input[aria-label="Join token"]')) === joinToken,
  'the join token is shown on its own, as the line carries it',
);
const joinAt = await page.inputValue('.add-machine input[aria-label="Cluster node URL"]');
check(/^https?:\/\//.test(joinAt) && joinCmd.includes(`"peer_url":"${joinAt}"`), `the URL to join through is shown (${joinAt})`);
check(await page.isVisible('.add-machine >> text=Waiting for the new machine to join'), 'Add machine waits for the new node');
const firstStep = await page.innerText('.add-machine ol.steps > li:first-child');
check(
  firstStep.includes('apt install ./keldra_*.deb') && firstStep.includes('journalctl -u keldra') && !firstStep.includes('scripts/run'),
  `Add machine's first step installs the package: ${firstStep}`,
);
await shot(page, 'add-machine-desktop-dark');
if (process.env.BASE_B && joinToken) {
  // The new machine's wizard takes the pasted line: both fields fill from it.
  const ctxB = await newContext({ colorScheme: 'light' });
  const wizard = await ctxB.newPage();
  watch(wizard, 'wizard-b');
  await wizard.goto(`${process.env.BASE_B}/`);
  await wizard.waitForURL('**/setup');
  await wizard.waitForSelector('form fieldset');
  await wizard.click('text=Join an existing cluster instead');
  await wizard.fill('input[aria-label="Cluster node URL"]', joinCmd);
  check(
    (await wizard.inputValue('input[aria-label="Cluster node URL"]')) === joinAt &&
      (await wizard.inputValue('input[aria-label="Join token"]')) === joinToken,
    'the wizard splits the pasted line into the URL and the token',
  );
  await wizard.fill('input[aria-label="Advertise address"]', process.env.RAFT_ADDR_B);
  await wizard.fill('input[aria-label="Node id"]', 'walk-b');
  await shot(wizard, 'setup-join-pasted-desktop-light');
  await wizard.click('button:has-text("Join the cluster")');
  await wizard.waitForSelector('.join-cluster .notice.ok, .join-cluster .form-error', { timeout: 60000 });
  const joinedText = (await wizard.textContent('.join-cluster')).replace(/\s+/g, ' ');
  check(!(await wizard.locator('.join-cluster .form-error').count()), `second node joined through its wizard (${joinedText.slice(0, 160)})`);
  check(!/applied|entries/.test(joinedText), `the join's progress is in plain words (${joinedText.slice(0, 160)})`);
  // Once the cluster's accounts have arrived, the sign-in page says they are the ones to use.
  await wizard.waitForURL('**/auth?joined=1', { timeout: 120000 });
  await wizard.waitForSelector('.notice >> text=sign in with an account of that cluster', { timeout: 20000 });
  check(true, 'the sign-in page after a join says to use the cluster\'s accounts');
  await ctxB.close();
  // Back on the first node, Add machine shows the node that joined, then its machine.
  await page.waitForSelector('.add-machine >> text=walk-b joined the cluster', { timeout: 60000 });
  check(true, 'Add machine shows the node that joined');
  if (process.env.KELDRA_OTHERNIC) {
    // The machine's row follows its first figures, which it sends once it holds the cluster's secrets.
    await page.waitForSelector('.add-machine .add-machine-joined a', { timeout: 180000 });
    check(true, `Add machine shows the new machine (${await page.textContent('.add-machine .add-machine-joined a')})`);
  }
  await shot(page, 'add-machine-joined-desktop-dark');
  // This server's own machine is the node that leads.
  await page.goto('/nodes/1');
  await page.waitForSelector('main .facts');
  const nodeFacts = (await page.textContent('main .facts')).replace(/\s+/g, ' ');
  check(/walk-a/.test(nodeFacts) && /leader/.test(nodeFacts), `this machine's node page names its node and role (${nodeFacts})`);
  await page.click('nav.mainnav >> text=Cluster');
  await page.waitForFunction(() => document.querySelectorAll('table.cluster-nodes tbody tr').length === 2, null, {
    timeout: 20000,
  });
  check(true, 'cluster section lists both nodes');
  // Cluster-wide writes wait until every member has said what it can do; the new node says so
  // once it holds the cluster's secrets (a retry within half a minute of joining).
  let advertised = false;
  for (let i = 0; i < 120 && !advertised; i++) {
    advertised = await page.evaluate(async () => {
      const r = await fetch('/api/v1/raft/status');
      if (!r.ok) return false;
      const urls = (await r.json()).peer_urls ?? [];
      return urls.some((p) => p.node_id === 'walk-b' && Array.isArray(p.capabilities));
    });
    if (!advertised) await page.waitForTimeout(500);
  }
  check(advertised, 'the joined node advertised what it can do');
  await shot(page, 'cluster-two-nodes-desktop-dark');
  // The metric stream: B's fleet lists A's machine beside its own, live, and its stats page
  // draws A's history from B's copy. The session of A works on B once B holds the cluster's
  // secrets (cookies do not care for ports).
  const self = await page.evaluate(async () => (await (await fetch('/api/v1/hosts')).json()).hosts.find((h) => h.id === 1));
  const cookie = (await ctxA.cookies(base)).map((c) => `${c.name}=${c.value}`).join('; ');
  let aOnB;
  for (let i = 0; i < 120 && !aOnB; i++) {
    const r = await fetch(`${process.env.BASE_B}/api/v1/hosts`, { headers: { Cookie: cookie } }).catch(() => null);
    if (r?.ok) {
      aOnB = (await r.json()).hosts.find(
        (h) => h.mac_address === self.mac_address && h.id !== 1 && !h.last_seen.startsWith('0001'),
      );
    }
    if (!aOnB) await page.waitForTimeout(500);
  }
  const pageB = await ctxA.newPage();
  watch(pageB, 'node-b');
  check(Boolean(aOnB), `B knows A's machine as a host of its own row (${aOnB?.id})`);
  if (aOnB) {
    await pageB.goto(`${process.env.BASE_B}/machines`);
    await pageB.waitForFunction(() => document.querySelectorAll('.machine').length >= 2, null, { timeout: 20000 });
    check(true, "B's fleet lists A's machine beside its own");
    await shot(pageB, 'cluster-fleet-on-b-desktop-dark');
    await pageB.goto(`${process.env.BASE_B}/machines/${aOnB.id}/stats`);
    await pageB.waitForSelector('.uplot canvas', { timeout: 20000 });
    check(true, "B draws A's machine's stats");
  }
  // B runs natively under systemd and cannot reach its release source: its update section says
  // when the check failed and why, names systemd, and says why each greyed button is greyed.
  await pageB.goto(`${process.env.BASE_B}/admin/server`);
  await pageB.waitForSelector('#settings .update-check-failed', { timeout: 30000 });
  // Restarting waits for the administrator only where nothing else can do it: a machine that runs
  // the walk inside a container gives B's settings a deployment controller.
  const whereB = (await (await pageB.request.get(`${process.env.BASE_B}/api/v1/settings/deployment`)).json()).data;
  if (whereB.apply_mode === 'manual') await pageB.waitForSelector('#settings .update-held-restart', { timeout: 20000 });
  {
    const updates = (await pageB.innerText('#settings .update-section')).replace(/\s+/g, ' ');
    log('updates on b:', updates.slice(0, 400));
    check(
      /The last check, at .+?, failed: no release source answered: github releases: GET http:\/\/127\.0\.0\.1:\d+\/repos\//.test(updates),
      `an offline server says when its check failed and which source it could not reach (${updates.slice(0, 300)})`,
    );
    check(/Latest unknown: the last check failed/.test(updates), `the latest release is not claimed after a failed check (${updates.slice(0, 200)})`);
    check(/could not be reached/.test(await pageB.textContent('#settings .update-offer')), 'the offer says the source could not be reached');
    check(/native under systemd \(unit keldra-b\)/.test(updates), `a server under systemd names it (${updates.slice(0, 200)})`);
    check(!/started by hand/.test(updates), 'a server under systemd is not said to be started by hand');
    if (whereB.apply_mode === 'manual') {
      check(
        updates.includes('Restart / redeploy is unavailable: systemd runs this server as the unit keldra-b; run "systemctl restart keldra-b" to apply saved settings.'),
        `the greyed restart says why (${updates.slice(-300)})`,
      );
      check(await pageB.locator('#settings button:has-text("Restart / redeploy")').isDisabled(), 'restart / redeploy is greyed under systemd');
    } else {
      check(
        !(await pageB.locator('#settings button:has-text("Restart / redeploy")').isDisabled()) && !(await pageB.locator('#settings .update-held-restart').count()),
        `restart / redeploy is open where the ${whereB.apply_mode} restarts the server`,
      );
    }
    check(
      !(await pageB.locator('#settings button:has-text("Update now")').isDisabled()) && !(await pageB.locator('#settings .update-held-update').count()),
      'Update now stays open after a failed check: pressing it asks the source again',
    );
    const checked = ((await pageB.textContent('#settings .update-checked')) ?? '').trim();
    check(/^.+ \(failed\)$/.test(checked) && !/not yet/.test(updates), `the checked line gives the failed check's time, not "not yet" (${checked})`);
  }
  await shot(pageB, 'admin-server-offline-systemd-desktop-dark');
  // A server that systemd runs as a user that may not replace its executable, under a unit that
  // installs no staged release, is upgraded through its package: the section says so with the
  // command, and offers neither Update now nor automatic updates. (B's own status, with the member
  // such a server adds: B itself runs as root.)
  await pageB.route('**/api/v1/version*', async (r) => {
    const answer = await r.fetch();
    const body = await answer.json();
    body.data.package_upgrade = 'apt install ./keldra_<version>_amd64.deb';
    await r.fulfill({ response: answer, json: body });
  });
  await pageB.reload();
  await pageB.waitForSelector('#settings .update-through-package', { timeout: 30000 });
  {
    const notice = ((await pageB.textContent('#settings .update-through-package')) ?? '').replace(/\s+/g, ' ');
    check(
      /This installation is upgraded through its package: .*install it by its name: apt install \.\/keldra_<version>_amd64\.deb/.test(notice),
      `a server its package upgrades says so with the command (${notice})`,
    );
    check(await pageB.locator('#settings button:has-text("Update now")').isDisabled(), 'Update now is not offered where the package upgrades the server');
    const held = ((await pageB.textContent('#settings .update-held-update')) ?? '').trim();
    check(/upgraded through its package/.test(held), `the greyed Update now says why (${held})`);
    const auto = pageB.locator('#settings input[aria-label="Install new releases automatically"]');
    check((await auto.isDisabled()) && !(await auto.isChecked()), 'automatic updates are not offered either: the box is unticked and greyed');
  }
  await shot(pageB, 'admin-server-package-desktop-dark');
  await pageB.unroute('**/api/v1/version*');
  // Under the package's unit with the release key only in .env, which the unit's root install step
  // never reads: the section says so before anything is downloaded, with the command that gives
  // the unit the key, and offers neither Update now nor automatic updates. (B's status again, with
  // the member such a server adds, and automatic updates as an administrator had left them on.)
  const refusal =
    'the unit\'s install step would refuse a release this server stages: it runs as root and never reads the .env file, so it trusts only the release key of the unit\'s environment or of the build, not the one this server read from .env. Give the unit the key: run "systemctl edit keldra-b", add under [Service] the line "Environment=KELDRA_UPDATE_SIGNING_KEY=AAAA", and restart the service ("systemctl restart keldra-b")';
  await pageB.route('**/api/v1/version*', async (r) => {
    const answer = await r.fetch();
    const body = await answer.json();
    Object.assign(body.data, { install_refusal: refusal, auto_update: true });
    await r.fulfill({ response: answer, json: body });
  });
  await pageB.reload();
  await pageB.waitForSelector('#settings .update-install-refusal', { timeout: 30000 });
  {
    const notice = ((await pageB.textContent('#settings .update-install-refusal')) ?? '').replace(/\s+/g, ' ');
    check(
      /leave the release alone here: the unit's install step would refuse .*systemctl edit keldra-b.*Environment=KELDRA_UPDATE_SIGNING_KEY=AAAA/.test(notice),
      `a server whose install step lacks its key says so with the command (${notice})`,
    );
    check(await pageB.locator('#settings button:has-text("Update now")').isDisabled(), 'Update now is not offered where the install step would refuse the release');
    const held = ((await pageB.textContent('#settings .update-held-update')) ?? '').trim();
    check(/install step trusts another release key/.test(held), `the greyed Update now says why (${held})`);
    const auto = pageB.locator('#settings input[aria-label="Install new releases automatically"]');
    check((await auto.isDisabled()) && !(await auto.isChecked()), 'automatic updates show unticked and greyed there, although saved on');
  }
  await shot(pageB, 'admin-server-install-key-desktop-dark');
  await pageB.unroute('**/api/v1/version*');
  // A build without a release key, given none: the section says where a key comes from and goes
  // before anything is downloaded, and offers neither Update now nor automatic updates.
  const noKey =
    'no release key is configured, so no downloaded release can be verified and none is installed. Releases are signed by their publisher, who gives out the release key (a base64 Ed25519 public key) beside them. Give it to the service: run "systemctl edit keldra-b", add under [Service] the line "Environment=KELDRA_UPDATE_SIGNING_KEY=<the publisher\'s key>", and restart the service ("systemctl restart keldra-b"). A build of your own carries no key: upgrade it by its package (scripts/package, then apt install ./keldra_<version>_amd64.deb)';
  await pageB.route('**/api/v1/version*', async (r) => {
    const answer = await r.fetch();
    const body = await answer.json();
    Object.assign(body.data, { no_release_key: noKey, auto_update: true });
    await r.fulfill({ response: answer, json: body });
  });
  await pageB.reload();
  await pageB.waitForSelector('#settings .update-no-release-key', { timeout: 30000 });
  {
    const notice = ((await pageB.textContent('#settings .update-no-release-key')) ?? '').replace(/\s+/g, ' ');
    check(
      /install nothing here: no release key is configured.*signed by their publisher.*systemctl edit keldra-b.*upgrade it by its package/.test(notice),
      `a server without a release key says where one goes (${notice})`,
    );
    check(await pageB.locator('#settings button:has-text("Update now")').isDisabled(), 'Update now is not offered without a release key');
    const held = ((await pageB.textContent('#settings .update-held-update')) ?? '').trim();
    check(/no release key is configured/.test(held), `the greyed Update now says why (${held})`);
    const auto = pageB.locator('#settings input[aria-label="Install new releases automatically"]');
    check((await auto.isDisabled()) && !(await auto.isChecked()), 'automatic updates show unticked and greyed without a release key');
  }
  await pageB.unroute('**/api/v1/version*');
  await pageB.close();
  if (process.env.RUN_C) await walkThirdNode();
}

// A third node, as an upgrade goes: stopped, the Cluster page shows it down within seconds, on the
// leader's page and on a follower's; started again, back. Remove on a follower's page goes through
// the leader, and a refused one stays on the page until dismissed.
async function walkThirdNode() {
  let nodeC = null;
  const startC = () => {
    nodeC = spawn('bash', [process.env.RUN_C], { stdio: 'ignore' });
    // The harness ends it by this id should the walk itself be killed.
    fs.writeFileSync(process.env.C_PID_FILE, String(nodeC.pid));
  };
  const stopC = async () => {
    if (!nodeC || nodeC.exitCode !== null) return;
    const ended = new Promise((ok) => nodeC.once('exit', ok));
    nodeC.kill('SIGTERM');
    await ended;
  };
  process.on('exit', () => nodeC?.exitCode === null && nodeC.kill('SIGKILL'));
  const rowOf = (p, id) => p.locator('table.cluster-nodes tbody tr', { has: p.locator(`td:first-child:has-text("${id}")`) });
  const answersOf = async (p, id) => ((await rowOf(p, id).locator('td.cluster-answers').textContent()) ?? '').trim();
  // The page refreshes itself every five seconds: the row changes without a reload.
  const waitAnswers = async (p, id, word) => {
    await p.waitForFunction(
      ([id, word]) =>
        [...document.querySelectorAll('table.cluster-nodes tbody tr')].some(
          (tr) => tr.cells[0]?.textContent?.includes(id) && tr.querySelector('td.cluster-answers')?.textContent?.trim().startsWith(word),
        ),
      [id, word],
      { timeout: 60000 },
    );
  };

  await startAnswering(startC, 'the third node answers');
  const token = await page.evaluate(async () => {
    const r = await fetch('/api/v1/raft/join-token', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    return (await r.json()).token;
  });
  const joined = await joinThirdNode(token);
  check(joined.ok, `the third node joined (${joined.status})`);
  await overviewRightAfterJoin();
  await page.goto('/admin/cluster');
  await waitAnswers(page, 'walk-c', 'yes');
  check(true, 'the leader shows the third node answering');
  const version = ((await rowOf(page, 'walk-a').locator('td.cluster-version').textContent()) ?? '').trim();
  check(version === '1.0.0', `the leader's row names the release it runs (${version})`);

  const follower = await ctxA.newPage();
  watch(follower, 'follower-b');
  await follower.goto(`${process.env.BASE_B}/admin/cluster`);
  await waitAnswers(follower, 'walk-c', 'yes');
  check(true, "a follower's page shows what the leader knows of the third node");

  await stopC();
  await waitAnswers(page, 'walk-c', 'no');
  check(/walk-c/.test(await page.textContent('#cluster .notice.warn')), 'the leader names the node that stopped answering');
  check(/since/.test(await answersOf(page, 'walk-c')), 'the stopped node is shown down since its last answer');
  await waitAnswers(follower, 'walk-c', 'no');
  check(true, "a follower's page shows the stopped node down");
  await shot(page, 'cluster-node-down-desktop-dark');

  startC();
  await waitAnswers(page, 'walk-c', 'yes');
  check((await page.locator('#cluster .notice.warn').count()) === 0, 'the started node shows back, and the warning goes');
  await waitAnswers(follower, 'walk-c', 'yes');
  check(true, "a follower's page shows the node back");

  // The leader cannot be removed from a follower's page: its row offers no Remove and says why.
  check((await rowOf(follower, 'walk-a').locator('button:has-text("Remove")').count()) === 0, "a follower's page offers no Remove on the leader's row");
  const leaderNote = ((await rowOf(follower, 'walk-a').locator('.cluster-leader-note').textContent()) ?? '').trim();
  check(/Leads the cluster: not removed from here\. Leave cluster on its own page hands the lead on first\./.test(leaderNote), `the leader's row says why (${leaderNote})`);
  check((await rowOf(page, 'walk-c').locator('.cluster-leader-note').count()) === 0, "a follower's row on the leader's page says nothing of leading");
  // A refused removal outlives the page's refresh (the refusal is handed to the page here: the
  // cluster refuses little else that the page still offers).
  const refusal = 'Node walk-c cannot be removed right now; try again once the cluster has settled';
  await follower.route('**/api/v1/raft/peers/walk-c', (r) =>
    r.request().method() === 'DELETE'
      ? r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: refusal, code: 'conflict' }) })
      : r.continue(),
  );
  await rowOf(follower, 'walk-c').locator('button:has-text("Remove")').click();
  await rowOf(follower, 'walk-c').locator('.confirm button:has-text("Remove walk-c")').click();
  await follower.waitForSelector('#cluster .error-box', { timeout: 20000 });
  // The page's next refresh, and the page drawn from it.
  await follower.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/raft/status', { timeout: 20000 });
  await follower.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  const refused = (await follower.textContent('#cluster .error-box > span')) ?? '';
  check(refused.includes('cannot be removed right now'), `the refused removal stays on the page after a refresh (${refused})`);
  await follower.click('#cluster .error-box >> text=Dismiss');
  check((await follower.locator('#cluster .error-box').count()) === 0, 'the refusal goes once dismissed');
  await follower.unroute('**/api/v1/raft/peers/walk-c');

  // A member that no longer answers is removed from a follower's page, through the leader.
  await stopC();
  await waitAnswers(follower, 'walk-c', 'no');
  await rowOf(follower, 'walk-c').locator('button:has-text("Remove")').click();
  await rowOf(follower, 'walk-c').locator('.confirm button:has-text("Remove walk-c")').click();
  await follower.waitForFunction(() => !document.querySelector('table.cluster-nodes')?.textContent?.includes('walk-c'), null, {
    timeout: 30000,
  });
  check((await follower.locator('#cluster .error-box').count()) === 0, "a member that no longer answers is removed from a follower's page");
  await page.waitForFunction(() => !document.querySelector('table.cluster-nodes')?.textContent?.includes('walk-c'), null, {
    timeout: 30000,
  });
  check(true, 'the leader no longer lists the removed node');
  await follower.close();
  if (process.env.KELDRA_OTHERNIC && process.env.DATA_C) await rejoinThirdNode(startC, stopC);
}

// Starts the third node and waits until it answers.
async function startAnswering(startC, what) {
  startC();
  let up = false;
  for (let i = 0; i < 150 && !up; i++) {
    up = await fetch(`${process.env.BASE_C}/api/v1/health`).then((r) => r.ok, () => false);
    if (!up) await page.waitForTimeout(200);
  }
  check(up, what);
}

// The new node's Overview right after its join: a machine the leader hears now is never shown
// "Offline" there with the time the cluster last wrote down, also before the new node hears it
// itself ("Not heard of yet" then).
async function overviewRightAfterJoin() {
  const live = await page.evaluate(async () => {
    const hosts = (await (await fetch('/api/v1/hosts')).json()).hosts ?? [];
    return hosts.filter((h) => Date.now() - Date.parse(h.last_seen) < 20000).map((h) => h.display_name || h.name || `Host ${h.id}`);
  });
  const overviewC = await ctxA.newPage();
  watch(overviewC, 'overview-c');
  // The session opens there once the new node holds the cluster's secrets.
  let signedIn = false;
  for (let i = 0; i < 60 && !signedIn; i++) {
    signedIn = (await overviewC.request.get(`${process.env.BASE_C}/api/v1/hosts`)).ok();
    if (!signedIn) await overviewC.waitForTimeout(500);
  }
  check(signedIn, "the session opens on the new node's dashboard");
  if (signedIn) {
    await overviewC.goto(`${process.env.BASE_C}/`);
    await overviewC.waitForSelector('.host-card', { timeout: 60000 });
    const offline = await overviewC.$$eval('.host-card.offline .host-name', (els) => els.map((e) => (e.textContent ?? '').trim()));
    const wrongly = offline.filter((n) => live.includes(n));
    check(wrongly.length === 0, `the new node's Overview shows no machine the leader hears as offline (${wrongly.join(', ') || 'none'})`);
  }
  await overviewC.close();
}

// The third node joins this cluster through its own setup endpoint with `token`: the answer.
function joinThirdNode(token) {
  return fetch(`${process.env.BASE_C}/api/v1/setup/join-raft-cluster`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      peer_url: base,
      token,
      node_id: 'walk-c',
      bind_addr: process.env.RAFT_ADDR_C,
      advertise_addr: process.env.RAFT_ADDR_C,
      advertise_url: process.env.BASE_C,
    }),
  });
}

// The removed machine comes back as a fresh install (its data wiped) and joins again: its figures
// land on the row it had, and "Add machine" counts it in the fleet all the same. Then it is
// removed again, so that the rest of the walk sees the cluster of two it had.
async function rejoinThirdNode(startC, stopC) {
  fs.rmSync(process.env.DATA_C, { recursive: true, force: true });
  fs.mkdirSync(process.env.DATA_C);
  fs.rmSync(process.env.ENV_C, { force: true });
  await page.click('nav.mainnav >> text=Overview');
  await page.waitForSelector('.host-card');
  await page.click('.page-header >> text=Add machine');
  await page.waitForSelector('.add-machine input[aria-label="Join token"]', { timeout: 20000 });
  const token = await page.inputValue('.add-machine input[aria-label="Join token"]');
  await startAnswering(startC, 'the wiped third node answers');
  const joined = await joinThirdNode(token);
  check(joined.ok, `the wiped third node joined again (${joined.status})`);
  await page.waitForSelector('.add-machine >> text=walk-c joined the cluster', { timeout: 60000 });
  await page.waitForSelector('.add-machine .add-machine-joined a', { timeout: 120000 });
  const shown = ((await page.textContent('.add-machine .add-machine-joined')) ?? '').replace(/\s+/g, ' ');
  check(/walk-c-machine.*is in the fleet/.test(shown), `Add machine shows the machine that joined again in the fleet (${shown})`);
  await shot(page, 'add-machine-rejoined-desktop-dark');
  // Removed while it runs: its own Cluster page says at once that it is out, and what to do.
  const removed = await page.evaluate(async () => (await fetch('/api/v1/raft/peers/walk-c', { method: 'DELETE' })).status);
  check(removed === 200, `the machine that joined again is removed once more, while it runs (${removed})`);
  const pageC = await ctxA.newPage();
  watch(pageC, 'removed-c');
  await pageC.goto(`${process.env.BASE_C}/admin/cluster`);
  await pageC.waitForSelector('.node-operations .cluster-isolation >> text=Node no longer in the cluster', { timeout: 60000 });
  const said = ((await pageC.textContent('.node-operations .cluster-isolation')) ?? '').replace(/\s+/g, ' ');
  check(/What to do:/.test(said), `the removed node's own page says what brings it back (${said.slice(0, 200)})`);
  check((await pageC.locator('.cluster-isolation-ok').count()) === 0, 'the removed node no longer says it hears its cluster');
  await shot(pageC, 'cluster-removed-node-desktop-dark');
  await pageC.close();
  await stopC();
  await page.goto('/admin/cluster');
  await page.waitForFunction(() => document.querySelectorAll('table.cluster-nodes tbody tr').length === 2, null, {
    timeout: 30000,
  });
}
// Federation: the page names this cluster's role and offers the bridge settings; a site
// without a hub URL is refused before anything changes.
await page.click('.subnav >> text=Federation');
await page.waitForURL(base + '/admin/federation');
await page.waitForSelector('#federation .federation-role');
check(/standalone/.test(await page.textContent('#federation .federation-role')), 'the federation section shows the role');
await page.selectOption('#federation select[aria-label="Bridge mode"]', 'push');
await page.click('#federation >> text=Save bridge settings');
await page.waitForSelector('#federation .error-box', { timeout: 20000 });
check(/hub URL is required/i.test(await page.textContent('#federation .error-box')), 'a site without a hub URL is refused');
// Naming a hub asks first, listing the accounts whose password the hub's accounts replace.
await page.fill('#federation textarea[aria-label="Bridge seed URLs"]', 'https://hub.invalid:8080');
await page.click('#federation >> text=Save bridge settings');
await page.waitForSelector('#federation .federation-confirm .federation-accounts li');
check(
  (await page.textContent('#federation .federation-accounts')).includes(admin.email),
  'switching the bridge on lists the accounts the hub would replace',
);
await shot(page, 'admin-federation-confirm-desktop-dark');
await page.click('#federation .federation-confirm >> text=Cancel');
check((await page.locator('#federation .federation-confirm').count()) === 0, 'cancelling leaves the bridge as it was');
await page.fill('#federation textarea[aria-label="Bridge seed URLs"]', '');
// A hub, saved on this node: every node of the cluster receives, and the page names which
// nodes do and which one takes the sites' shipments now.
await page.selectOption('#federation select[aria-label="Bridge mode"]', 'receive');
await page.fill('#federation input[aria-label="Bridge secret"]', 'walk-hub-secret-0123456789');
await page.click('#federation >> text=Save bridge settings');
await page.waitForSelector('#federation .bridge-receivers tbody tr', { timeout: 20000 });
check(/hub/.test(await page.textContent('#federation .federation-role')), 'saved as a hub, the cluster is one');
check(
  /takes the shipments now/.test(await page.textContent('#federation .bridge-receivers')),
  'the hub names the node that takes the shipments',
);
await shot(page, 'admin-federation-hub-desktop-dark');
await page.click('.subnav >> text=Log');
await page.waitForURL(base + '/admin/log');
await page.waitForSelector('.log-view');
log('log lines:', await page.locator('.log-line').count(), await page.locator('#logs .panel-head').textContent());
await shot(page, 'admin-log-desktop-dark');

// 5b. The gateway: this machine runs it in external mode into a directory of the walk's; the
// server refuses a bad route with its reason, renders a good one and shows the file.
await page.goto('/gateway');
await page.waitForSelector('.gateway-node form');
// Not set up yet: the checks judge the mode the form starts from.
async function checksAgreeWithForm(when) {
  const formMode = await page.inputValue('.gateway-node select[aria-label="Gateway mode"]');
  await page.waitForSelector(`.gateway-preflight >> text=Mode ${formMode}`, { timeout: 20000 }).catch(() => {});
  const checks = await page.textContent('.gateway-preflight');
  check(
    checks.includes(`Mode ${formMode}`) && (formMode === 'managed' || !/managed mode/i.test(checks)),
    `${when}, the checks judge the ${formMode} mode the form shows (${checks})`,
  );
}
await checksAgreeWithForm('before the gateway is set up');
await page.check('.gateway-node input[type=checkbox] >> nth=0');
await page.selectOption('.gateway-node select[aria-label="Gateway mode"]', 'external');
await page.fill('.gateway-node input[aria-label="Dynamic directory"]', `${out}/traefik-dynamic`);
await page.click('text=Save gateway settings');
await page.waitForSelector('.gateway-node >> text=Saved.', { timeout: 20000 });
check(true, 'the gateway settings are saved');
await page.click('.gateway-routes >> text=New route');
await page.fill('.gateway-route-form input[aria-label="Domain"]', 'bad domain');
await page.fill('.gateway-route-form input[aria-label="Target host"]', '127.0.0.1');
await page.fill('.gateway-route-form input[aria-label="Target port"]', '8080');
await page.click('.gateway-route-form button[type=submit]');
await page.waitForSelector('.gateway-route-form .error-box', { timeout: 20000 });
check(
  /domain must be a valid hostname/.test(await page.textContent('.gateway-route-form .error-box')),
  'the gateway refuses a bad domain with the server\'s reason',
);
await page.fill('.gateway-route-form input[aria-label="Domain"]', 'app.example.com');
await page.click('.gateway-route-form button[type=submit]');
await page.waitForSelector('.gateway-route >> text=app.example.com', { timeout: 20000 });
check(true, 'a route is added and listed');
let renderedFile = false;
for (let i = 0; i < 40 && !renderedFile; i++) {
  await page.click('.gateway-files >> text=Reload files');
  await page.waitForTimeout(500);
  renderedFile = /app\.example\.com/.test((await page.locator('.gateway-files pre').allTextContents()).join('\n'));
}
check(renderedFile, 'the gateway shows the rendered routes file');
{
  // External mode: the entry points the files name, for the administrator's Traefik to declare.
  const points = await page.textContent('.gateway-entry-points');
  check(
    /Your Traefik must declare/.test(points) && /\bweb\b/.test(points) && /websecure/.test(points),
    `the gateway page names the entry points the files need (${points})`,
  );
}
await page.click('.gateway-route >> text=Edit');
await page.fill('.gateway-route-form input[aria-label="Target port"]', '8081');
await page.click('.gateway-route-form button[type=submit]');
await page.waitForSelector('.gateway-route >> text=:8081', { timeout: 20000 });
check(true, 'a route is edited');
// Many routes: the list shows one page of them with the total and pages through the rest; the
// walk removes them again, so that the steps below meet the one route they expect.
const manyImported = await page.evaluate(async () => {
  const lines = Array.from(
    { length: 60 },
    (_, i) => `- {domain: many${String(i).padStart(2, '0')}.example.com, target_host: 127.0.0.1, target_port: 8080}`,
  );
  const r = await fetch('/api/v1/gateway/import', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({ yaml: `routes:\n${lines.join('\n')}\n`, dry_run: false }),
  });
  return r.ok && (await r.json()).ok === true;
});
check(manyImported, 'sixty routes are imported at once');
await page.reload();
await page.waitForSelector('.gateway-route-pages >> text=Routes 1–50 of 61', { timeout: 20000 });
check((await page.locator('.gateway-route').count()) === 50, 'the gateway page shows one page of fifty routes');
await page.click('.gateway-route-pages >> text=Next');
await page.waitForSelector('.gateway-route-pages >> text=Routes 51–61 of 61', { timeout: 20000 });
check(
  (await page.locator('.gateway-route').count()) === 11 &&
    (await page.locator('.gateway-route', { hasText: 'many59.example.com' }).count()) === 1,
  'the next page shows the remaining routes',
);
const manyRemoved = await page.evaluate(async () => {
  const all = (await (await fetch('/api/v1/gateway', { credentials: 'same-origin' })).json()).routes;
  let removed = 0;
  for (const r of all.filter((x) => x.domain.startsWith('many'))) {
    const d = await fetch(`/api/v1/gateway/routes/${r.route_id}`, { method: 'DELETE', credentials: 'same-origin' });
    if (d.ok) removed++;
  }
  return removed;
});
check(manyRemoved === 60, 'the sixty routes are removed again');
await page.reload();
await page.waitForSelector('.gateway-route >> text=app.example.com', { timeout: 20000 });
check((await page.locator('.gateway-route-pages').count()) === 0, 'one page of routes shows no pager');
await shot(page, 'gateway-desktop-dark');

// The gateway's checks: the preflight of this node, then the public check against the walk's
// loopback echo and probe services (one probing node connects, one is refused: not a majority).
await page.waitForSelector('.gateway-preflight .preflight-ports li', { timeout: 20000 });
await checksAgreeWithForm('saved in external mode');
check(
  /Can this node host the gateway/.test(await page.textContent('.gateway-checks')),
  'the gateway page shows the preflight of this node',
);
await page.click('.gateway-public-check >> text=Check from the internet');
await page.waitForSelector('.gateway-public-check .public-port >> nth=1', { timeout: 90000 });
{
  const text = await page.textContent('.gateway-public-check');
  check(/203\.0\.113\.7/.test(text), 'the public check names the address the echo services agree on');
  check(
    /Port 80 is not reachable/.test(text) && /Connection refused/.test(text) && /France, Paris/.test(text),
    'the public check gives a verdict per port with what each probing node saw',
  );
}

// The gateway's proxy panel: on this external-mode gateway node it says Traefik is run outside,
// that ACME is off, and the log view gives the server's reason instead of lines.
await page.waitForSelector('.gateway-proxy >> text=External mode', { timeout: 20000 });
check(
  /ACME is off/.test(await page.textContent('.gateway-proxy .gateway-certs')),
  'the proxy panel shows the certificate state',
);
await page.waitForSelector('.gateway-proxy-log >> text=Traefik is operated outside keldra', { timeout: 20000 });
await page.selectOption('.gateway-proxy-log select[aria-label="Log lines"]', '100');
await page.click('.gateway-proxy-log >> text=Reload log');
await page.waitForSelector('.gateway-proxy-log >> text=Traefik is operated outside keldra', { timeout: 20000 });
check(true, 'the proxy log view answers with its reason in external mode');
await shot(page, 'gateway-proxy-desktop-dark');

// 5b'. The gateway node gone: settings that name a machine the cluster does not have are shown as
// such on the page and in the checks, with what to do; the walk's settings are put back after.
{
  const putConfig = (cfg) =>
    page.evaluate(
      async (body) =>
        (await fetch('/api/v1/gateway/config', {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
          body: JSON.stringify(body),
        })).status,
      cfg,
    );
  const before = (await (await page.request.get('/api/v1/gateway')).json()).config;
  check((await putConfig({ ...before, node_mac: '52:54:00:00:00:99', node_name: 'gw-old' })) === 200, 'the gateway names a machine that is gone');
  await page.goto('/gateway');
  await page.waitForSelector('.gateway-node-gone', { timeout: 20000 });
  {
    const text = await page.textContent('.gateway-node-gone');
    check(
      /Gateway node gone/.test(text) && /gw-old/.test(text) && /Pick another gateway node/.test(text),
      'the gateway page says the named gateway node is gone and what to do',
    );
  }
  await page.waitForSelector('.gateway-preflight .preflight-problems >> text=not a machine of this cluster', { timeout: 20000 });
  check(true, 'the gateway checks say the gateway node is gone');
  await shot(page, 'gateway-node-gone-desktop-dark');
  check((await putConfig(before)) === 200, 'the gateway settings are put back');
  await page.goto('/gateway');
  await page.waitForSelector('.gateway-node form');
  check((await page.locator('.gateway-node-gone').count()) === 0, 'with this node named again nothing is gone');
}

// 5c. The gateway's import dialog: a pasted Traefik file previewed by a dry run shows the router
// it skips as a warning and writes nothing, and holds back the other router of a host whose
// guarded path cannot come in, naming why; applied, the route it could take joins the list.
{
  const traefik = [
    'http:',
    '  routers:',
    '    docs: {rule: "Host(`docs.example.com`)", service: docs}',
    '    odd: {rule: "ClientIP(`10.1.2.3`)", service: docs}',
    '    wiki: {rule: "Host(`wiki.example.com`)", service: docs}',
    '    wiki-admin: {rule: "Host(`wiki.example.com`) && PathPrefix(`/admin`) && ClientIP(`10.0.0.0/8`)", service: docs}',
    '  services:',
    '    docs: {loadBalancer: {servers: [{url: "http://127.0.0.1:8082"}]}}',
    '',
  ].join('\n');
  await page.click('.gateway-routes button:has-text("Import…")');
  await page.waitForSelector('dialog.gateway-import[open]');
  await page.fill('dialog.gateway-import textarea[aria-label="Import document"]', traefik);
  await page.click('dialog.gateway-import button:has-text("Dry run")');
  await page.waitForSelector('.gateway-import-warnings li', { timeout: 20000 });
  const warning = await page.textContent('.gateway-import-warnings');
  check(
    /router odd: rule matcher ClientIP\(`10\.1\.2\.3`\)/.test(warning),
    `the import dry run warns of the skipped router (${warning})`,
  );
  const skippedRow = page.locator('.gateway-import-route.skipped', { hasText: 'router odd' });
  check(
    (await skippedRow.count()) === 1 && /limits the client addresses/.test(await skippedRow.textContent()),
    'the import dry run lists the skipped router with its reason',
  );
  check(
    (await page.locator('.gateway-import-route.created >> text=docs.example.com').count()) === 1,
    'the import dry run shows the route it would create',
  );
  const heldBack = page.locator('.gateway-import-route.skipped', {
    hasText: 'held back with its host group: router wiki-admin',
  });
  check(
    (await heldBack.count()) === 1 &&
      (await page.locator('.gateway-import-route.created', { hasText: 'wiki.example.com' }).count()) === 0,
    `the import dry run holds the host's other router back with the guarded one, naming it (${await page.textContent('dialog.gateway-import tbody')})`,
  );
  check((await page.locator('.gateway-route >> text=docs.example.com').count()) === 0, 'a dry run adds no route');
  await shot(page, 'gateway-import-desktop-dark');
  await page.click('dialog.gateway-import button:has-text("Apply import")');
  await page.waitForSelector('.gateway-import-result >> text=Imported', { timeout: 20000 });
  await page.click('dialog.gateway-import button:has-text("Close")');
  await page.waitForSelector('.gateway-route >> text=docs.example.com', { timeout: 20000 });
  check(true, 'an applied import adds its route');
}

// 5d. The gateway's connections view, blocks and automatic blocking: the walk writes Traefik
// access-log lines for a scanner and an ordinary user into the log this gateway follows, blocks
// the scanner by hand from the top clients and lifts the block, is refused a block of loopback,
// and switches automatic blocking on.
if (process.env.GATEWAY_ACCESS_LOG) {
  const accessLine = (ip, path, status, routed) =>
    JSON.stringify({
      ClientAddr: `${ip}:40000`,
      ClientHost: ip,
      RequestHost: routed ? 'app.example.com' : 'unknown.example.net',
      RequestMethod: 'GET',
      RequestPath: path,
      RequestScheme: 'https',
      RouterName: routed ? 'kd-walk00000000@file' : '',
      entryPointName: 'websecure',
      StartUTC: new Date().toISOString(),
      DownstreamStatus: status,
      Duration: 1500000,
      'request_User-Agent': routed ? 'Mozilla/5.0' : 'zgrab/0.x',
    }) + '\n';
  const scanPaths = ['/.env', '/.git/config', '/wp-login.php', '/phpmyadmin/', '/xmlrpc.php', '/cgi-bin/luci'];
  let seen = false;
  for (let i = 0; i < 60 && !seen; i++) {
    // Written again on each try: the tracker reads only what is appended after it starts.
    fs.appendFileSync(
      process.env.GATEWAY_ACCESS_LOG,
      scanPaths.map((p, j) => accessLine('198.51.100.20', p, 404, j % 2 === 0)).join('') +
        ['/', '/app.js', '/style.css'].map((p) => accessLine('198.51.100.21', p, 200, true)).join(''),
    );
    await page.click('.gateway-connections >> text=Refresh');
    await page.waitForTimeout(500);
    seen = (await page.locator('.gateway-client:has-text("198.51.100.20")').count()) === 1;
  }
  check(seen, 'the connections view lists the clients of the access log');
  const scannerRow = page.locator('.gateway-client:has-text("198.51.100.20")');
  const score = Number((await scannerRow.locator('td >> nth=5 >> strong').textContent()) ?? '0');
  const normalScore = Number(
    (await page.locator('.gateway-client:has-text("198.51.100.21") td >> nth=5 >> strong').textContent()) ?? '-1',
  );
  check(score >= 40 && normalScore === 0, `the scanner scores ${score}, the ordinary user ${normalScore}`);
  await scannerRow.locator('text=Block').click();
  await page.click('.gateway-connections >> text=Block 198.51.100.20');
  await page.waitForSelector('.gateway-block >> text=198.51.100.20/32', { timeout: 20000 });
  check(true, 'a client is blocked from the top clients');
  await page.locator('.gateway-block:has-text("198.51.100.20/32") >> text=Unblock').first().click();
  await page.locator('.gateway-block:has-text("198.51.100.20/32") .confirm >> text=Unblock').click();
  await page.waitForSelector('.gateway-block >> text=198.51.100.20/32', { state: 'detached', timeout: 20000 });
  check(true, 'a block is lifted');
  await page.fill('.gateway-block-form input[aria-label="Address to block"]', '127.0.0.1');
  await page.click('.gateway-block-form button[type=submit]');
  await page.waitForSelector('.gateway-block-form .error-box', { timeout: 20000 });
  check(
    /loopback/.test(await page.textContent('.gateway-block-form .error-box')),
    'a block of loopback is refused with the server\'s reason',
  );
  await page.check('.gateway-autoblock input[aria-label="Block automatically"]');
  await page.fill('.gateway-autoblock input[aria-label="Threshold"]', '60');
  await page.click('.gateway-autoblock >> text=Save auto-block settings');
  await page.waitForSelector('.gateway-autoblock >> text=Saved.', { timeout: 20000 });
  check(true, 'automatic blocking is switched on');
  await shot(page, 'gateway-connections-desktop-dark');
}

// NetBird publishing on the Gateway page: the routes published through NetBird and the account's
// services. The walk's server has no NetBird account: no route is published and the services
// view says to connect one.
await page.waitForSelector('.gateway-netbird >> text=No route is published through NetBird', { timeout: 20000 });
await page.waitForSelector('.gateway-netbird >> text=No NetBird account connected', { timeout: 20000 });
check(true, 'the NetBird publishing view says that no account is connected');

// The route form's NetBird exposure: a bad PIN gets the server's refusal; a valid one is saved,
// the publishing view lists the route as waiting for an account, and the stored PIN is never
// shown back.
await page.click('.gateway-route:has-text("app.example.com") >> text=Edit');
await page.selectOption('.gateway-route-form select[aria-label="Exposure"]', 'netbird');
await page.selectOption('.gateway-route-form select[aria-label="NetBird auth"]', 'pin');
await page.fill('.gateway-route-form input[aria-label="NetBird PIN"]', '12a');
await page.click('.gateway-route-form button[type=submit]');
await page.waitForSelector('.gateway-route-form .error-box', { timeout: 20000 });
check(
  /NetBird PIN must be 4-12 digits/.test(await page.textContent('.gateway-route-form .error-box')),
  "the route form shows the server's refusal of a bad NetBird PIN",
);
await page.fill('.gateway-route-form input[aria-label="NetBird PIN"]', '482913');
await page.click('.gateway-route-form button[type=submit]');
await page.waitForSelector('.netbird-exposure-route:has-text("app.example.com")', { timeout: 20000 });
check(
  /connect the NetBird account first/.test(
    await page.textContent('.netbird-exposure-route:has-text("app.example.com")'),
  ),
  'a route exposed through NetBird is listed as waiting for a NetBird account',
);
await page.click('.gateway-route:has-text("app.example.com") >> text=Edit');
const pinField = page.locator('.gateway-route-form input[aria-label="NetBird PIN"]');
check(
  (await pinField.inputValue()) === '' && /stored/.test((await pinField.getAttribute('placeholder')) ?? ''),
  'the edit form says a PIN is stored without showing it',
);
await shot(page, 'gateway-exposure-desktop-dark');
await page.click('.gateway-route-form >> text=Cancel');

// The NetBird page's mesh section: this machine's membership. No NetBird account is connected on
// the walk's server, so a join that the agent runtime allows is refused for that; a runtime that
// cannot run the agent here (no controller, no tun device, not in a container) says why instead.
await page.goto('/netbird');
await page.waitForSelector('.mesh-membership >> text=Agent runtime', { timeout: 20000 });
if ((await page.locator('.mesh-membership form.mesh-join').count()) === 1) {
  await page.selectOption('.mesh-membership select[name=role]', 'router');
  check(
    (await page.locator('.mesh-membership input[name=network_id]').count()) === 1,
    'a router join asks which network to serve',
  );
  await page.click('.mesh-membership >> text=Join the mesh');
  await page.click('.mesh-membership >> text=Join as router');
  await page.waitForSelector('.mesh-membership .error-box', { timeout: 20000 });
  const why = await page.textContent('.mesh-membership .error-box');
  check(/no NetBird connector is configured/i.test(why), `a join without a NetBird connector is refused (${why})`);
} else {
  const why = (await page.textContent('.mesh-membership .notice')) ?? '';
  check(/NetBird agent|controller|tun/.test(why), `the mesh section says why this machine cannot join (${why})`);
}
log('mesh section:', await page.textContent('.mesh-membership'));
await shot(page, 'netbird-mesh-join-desktop-dark');

// Application backups: a directory of this machine as the repository, tested, then saved; the
// page shows it ready, keeps its password out of sight and lists the (still empty) repository.
// As on a native install with Debian's restic whose restic release location cannot be reached,
// the restic on PATH runs, and the page says so and why.
fs.mkdirSync(`${out}/appbackup-repo`, { recursive: true });
await page.goto('/backups');
await page.waitForSelector('form.appbackup-repo-form', { timeout: 20000 });
{
  const readiness = (await page.textContent('.appbackup-readiness')).replace(/\s+/g, ' ');
  check(/restic \d+\.\d+\.\d+ from PATH/.test(readiness), `the page names the restic on PATH (${readiness})`);
}
await page.fill('.appbackup-repo-form input[aria-label="Directory"]', `${out}/appbackup-repo`);
await page.fill('.appbackup-repo-form input[aria-label="Repository password"]', 'walk-repo-password-1');
await page.click('.appbackup-repo-form >> text=Test repository');
await page.waitForSelector('.appbackup-repo-form .notice, .appbackup-repo-form .error-box', { timeout: 30000 });
check(
  (await page.locator('.appbackup-repo-form .notice.ok').count()) === 1,
  `the repository test passes (${(await page.textContent('.appbackup-repo-form')).replace(/\s+/g, ' ').slice(-160)})`,
);
await page.click('.appbackup-repo-form >> text=Save repository');
await page.waitForSelector('.appbackup-readiness >> text=local repository', { timeout: 30000 });
await page.waitForSelector('.appbackup-restic-reason >> text=could not be fetched', { timeout: 30000 });
check(true, 'the page says why the restic on PATH runs');
await page.waitForSelector('.appbackup-move >> text=The repository holds no snapshots yet.', { timeout: 30000 });
check(!(await page.content()).includes('walk-repo-password-1'), 'the saved repository password is not shown');
log('backups:', (await page.textContent('.appbackup-repo')).replace(/\s+/g, ' '));
await shot(page, 'backups-desktop-dark');

// 5e. States a new user met: each answer the server may give, laid over the real one.
{
  // A machine whose collector has sent no temperature reading: the card says so instead of
  // loading for ever.
  await page.route('**/api/v1/sensors**', (r) => r.fulfill({ json: { sensors: null } }));
  await page.goto('/machines/1/stats');
  await page.waitForSelector('text=No temperature reading has arrived from this machine.', { timeout: 20000 });
  check(true, 'a machine without a sensor reading says so');
  await page.unroute('**/api/v1/sensors**');
  // The disk tile and the row of "/" are one number.
  await page.waitForSelector('.tiles');
  const diskTile = (await page.locator('.tile', { hasText: 'Disk' }).locator('.tile-value').textContent()).trim();
  const rootRow = page.locator('tr', { has: page.locator('td code', { hasText: /^\/$/ }) });
  if (await rootRow.count()) {
    const rootPercent = (await rootRow.locator('td >> nth=4').textContent()).trim();
    check(
      // The tile shows a tenth and the table a whole percent: one number within its rounding.
      Math.abs(parseFloat(diskTile) - parseFloat(rootPercent)) <= 0.55,
      `the disk tile (${diskTile}) and the row of / (${rootPercent}) agree`,
    );
  }
  // The release source not asked yet: no claim to run the latest release.
  await page.route('**/api/v1/version**', async (r) => {
    const real = await (await r.fetch()).json();
    const { latest, checked_at, ...rest } = real.data;
    return r.fulfill({ json: { ...real, data: { ...rest, update_available: false } } });
  });
  await page.goto('/admin/server');
  await page.waitForSelector('#settings .update-offer', { timeout: 20000 });
  const offer = await page.textContent('#settings .update-offer');
  check(!/latest release/.test(offer), `a server that has not asked makes no claim about releases (${offer})`);
  const section = await page.textContent('#settings .update-section');
  check(
    section.includes('not asked yet') && !/nothing newer|latest release/i.test(section),
    `the update section says one thing of a source not asked yet (${section})`,
  );
  await page.unroute('**/api/v1/version**');
  // A connector pinned to a node that has gone away: its last report reads as stale, with who
  // reported it and who takes over, not as a healthy "ok".
  await page.route(/\/api\/v1\/connectors$/, (r) =>
    r.fulfill({
      json: {
        discovered: [],
        configured: [
          {
            id: 7,
            type: 'proxmox',
            endpoint: 'https://pve.lan:8006',
            token_id: 'monitor@pve!keldra',
            skip_tls_verify: false,
            fingerprint: 'cluster/lab',
            poller_node: 'node-b',
            polled_by: 'node-a',
            enabled: true,
            status: 'stale',
            last_sync_at: new Date(Date.now() - 150000).toISOString(),
            last_error: '',
          },
        ],
      },
    }),
  );
  await page.goto('/admin/connectors');
  await page.waitForSelector('#connectors .connector-stale', { timeout: 20000 });
  const staleNote = await page.textContent('#connectors .connector-stale');
  check(/node-b/.test(staleNote) && /node-a takes over/.test(staleNote), `a stale status says whose it is (${staleNote})`);
  check((await page.locator('#connectors .status-dot.warn').count()) === 1, 'a stale status is a warning, not ok');
  await shot(page, 'connector-stale-desktop-dark');
  await page.unroute(/\/api\/v1\/connectors$/);
  // The cluster page speaks of being in step, not of log indexes.
  await page.goto('/admin/cluster');
  await page.waitForSelector('table.cluster-nodes tbody tr');
  const clusterLine = await page.textContent('#cluster p.muted');
  check(/in step|catching up/.test(clusterLine) && !/applied \d+ of \d+/.test(clusterLine), `the cluster line is plain (${clusterLine})`);
  // A member whose cluster layer failed to start offers no "Start cluster".
  await page.route('**/api/v1/raft/status', (r) =>
    r.fulfill({
      json: {
        status: { enabled: false },
        boot_error: 'raft activate: start node: raft: create data dir "/root/corvane/data/raft": Permission denied',
      },
    }),
  );
  await page.reload();
  await page.waitForSelector('#cluster .error-box', { timeout: 20000 });
  check((await page.locator('#cluster >> text=Start cluster').count()) === 0, 'a node that holds its cluster identity offers no "Start cluster"');
  check(/Permission denied/.test(await page.textContent('#cluster .error-box')), 'the failed cluster layer says why');
  await shot(page, 'cluster-layer-failed-desktop-dark');
  await page.unroute('**/api/v1/raft/status');
  // An application backed up from this machine is listed under the machine's name, not its id.
  await page.route(/\/api\/v1\/applications$/, (r) =>
    r.fulfill({
      json: {
        docker_available: true,
        applications: [
          {
            host_id: 1,
            project: 'shop',
            display_name: 'shop',
            is_singleton: false,
            total_containers: 1,
            running_containers: 1,
            service_count: 1,
            containers: [],
            updates_available: 0,
            patches_available: 0,
            major_updates_available: 0,
          },
        ],
      },
    }),
  );
  // A server installed on its own, with no controller beside it, as the server answers there.
  await page.route('**/api/v1/app-backup/status', async (r) => {
    const real = await (await r.fetch()).json();
    return r.fulfill({
      json: {
        ...real,
        controller_ready: false,
        reason: 'this deployment has no controller sidecar, so it cannot stop containers or write files on the host',
      },
    });
  });
  await page.goto('/backups');
  await page.waitForSelector('.appbackup-readiness', { timeout: 20000 });
  if (await page.locator('tr.appbackup-app').count()) {
    const machineCell = (await page.locator('tr.appbackup-app td >> nth=1').textContent()).trim();
    check(!/^\d+$/.test(machineCell), `the backups table names the machine (${machineCell})`);
  }
  check(
    /Run it in Docker/.test(await page.textContent('main')),
    'a server without the compose stack is told which README section sets it up',
  );
  await shot(page, 'backups-native-desktop-dark');
  await page.unroute(/\/api\/v1\/applications$/);
  await page.unroute('**/api/v1/app-backup/status');
  // The gateway's node list names machines, not MAC addresses.
  await page.goto('/gateway');
  await page.waitForSelector('.gateway-node select[aria-label="Gateway node"]');
  const nodeOptions = await page.locator('.gateway-node select[aria-label="Gateway node"] option').allTextContents();
  check(
    nodeOptions.every((o) => !/([0-9a-f]{2}:){5}[0-9a-f]{2}/i.test(o)),
    `the gateway node list names machines (${nodeOptions.join(', ')})`,
  );
}

// 6. Every page in both themes, at desktop and phone width.
const state = await ctxA.storageState();
const pages = [
  ['overview', '/', '.host-card'],
  ['machines', '/machines', '.machine'],
  ['stats', '/machines/1/stats', '.uplot canvas'],
  ['node', '/nodes/1', '.facts'],
  // No Docker daemon on the walk's machine: the pages say why the list is empty.
  ['applications', '/applications', '.notice.warn >> text=No machine could reach Docker'],
  ['containers', '/machines/1/containers', '.notice.warn >> text=This machine could not reach Docker'],
  ['application', '/applications/1/none', '.error-box'],
  ['infrastructure', '/infrastructure', '.empty'],
  // No NetBird account is connected on the walk's server: the page says so.
  ['netbird', '/netbird', '.empty >> text=No NetBird account connected'],
  ['gateway', '/gateway', '.gateway-route'],
  ['backups', '/backups', '.appbackup-move'],
  ['netbird-mesh', '/netbird', '.mesh-membership >> text=Agent runtime'],
  ['cluster', '/admin/cluster', 'table.cluster-nodes'],
  ['federation', '/admin/federation', '#federation .federation-role'],
  ['users', '/admin', 'table.users'],
  ['sign-in', '/admin/sign-in', '#google'],
  ['server', '/admin/server', '#settings .settings-group'],
  ['connectors', '/admin/connectors', '#connectors form'],
  ['log', '/admin/log', '.log-view'],
  ['account', '/account', '#passkeys'],
  ['notfound', '/nowhere', 'h1'],
];
// axe-core checks each page as it is drawn; serious and critical findings fail the walk.
const axeSource = createRequire(import.meta.url)('axe-core').source;
// A theme sets colours only: in the second theme of a width, the layout and the page's structure
// are those the first one checked, and what is left to judge is the contrast of its colours.
const colourRules = ['color-contrast', 'link-in-text-block'];
async function audit(p, tag, { coloursOnly = false } = {}) {
  if (!coloursOnly) await fitsItsWidth(p, tag);
  // Evaluated by the browser's debugger, so that the page's script policy stays as it is.
  if (!(await p.evaluate(() => Boolean(window.axe)))) await p.evaluate(axeSource);
  const found = await p.evaluate(async (rules) => {
    const options = { resultTypes: ['violations'] };
    if (rules) options.runOnly = { type: 'rule', values: rules };
    const r = await window.axe.run(document, options);
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
  }, coloursOnly ? colourRules : null);
  check(found.length === 0, `${tag} has no serious accessibility finding${found.length ? `: ${found.join('; ')}` : ''}`);
}
async function fitsItsWidth(p, tag) {
  // Nothing may stick out sideways: a phone would scroll the whole page.
  const wide = await p.evaluate(() => {
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth <= width + 1) return null;
    // What sticks out of the page itself, not what scrolls inside a box of its own.
    const scrolls = (e) => {
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        if (/auto|scroll|hidden/.test(getComputedStyle(a).overflowX)) return true;
      }
      return false;
    };
    const culprits = [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > width + 1 && !scrolls(e))
      .slice(0, 4)
      .map((e) => `${e.tagName.toLowerCase()}${e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : ''}`);
    return `${document.documentElement.scrollWidth} px wide in ${width} px (${culprits.join(', ')})`;
  });
  check(wide === null, `${tag} fits its width${wide ? `: ${wide}` : ''}`);
}
// The two widths run side by side, each in its own context of the one browser. Each page is
// loaded once per width, drawn and checked in the dark theme, then switched to the light one in
// place, as the system's setting changes it, and drawn and checked again.
const widths = [
  ['desktop', { width: 1280, height: 900 }],
  ['phone', { width: 390, height: 844 }],
];
const inTheme = async (p, scheme) => {
  await p.emulateMedia({ colorScheme: scheme });
  await p.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
};
await Promise.all(
  widths.map(async ([label, viewport]) => {
    const phone = label === 'phone';
    const ctx = await newContext({ colorScheme: 'dark', viewport, storageState: state, isMobile: phone, hasTouch: phone });
    const p = await ctx.newPage();
    watch(p, label);
    for (const [name, path, sel] of pages) {
      await p.emulateMedia({ colorScheme: 'dark' });
      await p.goto(path);
      // Both widths load at once; on a busy machine a page can take far longer than alone.
      await p.waitForSelector(sel, { timeout: 60000 });
      await inTheme(p, 'dark');
      await p.waitForTimeout(500);
      await shot(p, `${name}-${label}-dark`);
      await audit(p, `${name} (${label}, dark)`);
      await inTheme(p, 'light');
      await shot(p, `${name}-${label}-light`);
      await audit(p, `${name} (${label}, light)`, { coloursOnly: true });
    }
    await ctx.close();
  }),
);

// 7. The access cookie runs out: one refresh and the page carries on.
await ctxA.clearCookies({ name: 'access_token' });
await page.goto('/machines');
await page.waitForSelector('.machine', { timeout: 10000 }).catch(() => {});
check(page.url() === base + '/machines', `expired access cookie refreshed in place (${page.url()})`);

// 8. Sign out and in again.
await page.click('text=Sign out');
await page.waitForURL('**/auth**');
await page.waitForSelector('form');
let heading = await page.textContent('h1');
check(/sign in/i.test(heading), `sign-in form after sign out (${heading})`);
await page.waitForSelector('text=Sign in with Google');
check(
  (await page.getAttribute('a:has-text("Sign in with Google")', 'href')) === '/api/v1/auth/google/start?return=%2F',
  'sign-in page offers Google once it is configured',
);
await shot(page, 'auth-google-desktop-dark');
await page.goto('/admin');
await page.waitForURL('**/auth**');
await page.waitForSelector('form');
check(page.url().includes('next=%2Fadmin'), `signed-out visit to /admin returns to the form (${page.url()})`);
await page.fill('input[type=email]', admin.email);
await page.fill('input[type=password]', 'wrong-password-1');
await page.click('button[type=submit]');
await page.waitForSelector('.form-error');
log('wrong password:', await page.textContent('.form-error'));
await page.fill('input[type=password]', admin.password);
await page.click('button[type=submit]');
await page.waitForURL(base + '/admin');
await page.waitForSelector('table.users');
check(true, 'signed in again and returned to /admin');

// A fresh browser (no cookies) that follows the invitation link.
async function openInvitation(colorScheme, tag) {
  const ctx = await newContext({ colorScheme });
  const p = await ctx.newPage();
  watch(p, tag);
  await p.goto(link);
  await p.waitForSelector('form');
  await p.waitForTimeout(500);
  return p;
}

// 9. Invitation in a fresh context.
const pb = await openInvitation('light', 'invited');
heading = await pb.textContent('h1');
check(/invitation/i.test(heading), `invitation form (${heading})`);
check((await pb.inputValue('input[type=email]')) === invited.email, 'invited address shown');
await shot(pb, 'auth-invite-desktop-light');
await pb.fill('input[autocomplete=new-password] >> nth=0', invited.password);
await pb.fill('input[autocomplete=new-password] >> nth=1', invited.password);
await pb.click('button[type=submit]');
await pb.waitForURL(base + '/');
await pb.waitForSelector('.host-card');
await pb.goto('/machines');
await pb.waitForSelector('.machine');
check((await pb.locator('text=Identity changes waiting for review').count()) === 0, 'user sees no pending-change review');
check((await pb.locator('.machine >> text=Remove').count()) === 0, 'user sees no remove buttons');
// Every user's own account is one click from the user menu.
await pb.click('.topbar a.user-link');
await pb.waitForURL(base + '/account');
await pb.waitForSelector('#account');
await pb.waitForSelector('#passkeys');
await shot(pb, 'account-user-desktop-light');
await pb.goto('/admin');
await pb.waitForSelector('.notice >> text=for administrators');
await pb.waitForTimeout(800);
check((await pb.locator('table.users').count()) === 0, 'user sees no user table');
check((await pb.locator('#invitations').count()) === 0, 'user sees no invitations');
await pb.goto('/admin/log');
await pb.waitForSelector('.notice >> text=for administrators');
check((await pb.locator('#logs').count()) === 0, 'user sees no log');
await shot(pb, 'admin-user-desktop-light');
const navText = await pb.textContent('nav.mainnav');
log('user nav:', navText);
check(!/Settings|Cluster|NetBird/.test(navText) && /Applications/.test(navText), `a user's top bar leaves out the administrator's pages (${navText})`);

// The used link no longer works.
const pc = await openInvitation('dark', 'reused-link');
log('reused link:', (await pc.textContent('.auth-card')).replace(/\s+/g, ' '));
await shot(pc, 'auth-used-invite-desktop-dark');

// Admin sees the second user.
await page.goto('/admin');
await page.waitForSelector('table.users tbody tr >> nth=1');
log('users now:', (await page.textContent('table.users')).replace(/\s+/g, ' '));

// 10. Passkeys. By the IP address the dashboard offers none; by "localhost" (a secure context
// with a domain name) a virtual CTAP2 authenticator with resident keys and user verification
// registers one, signs in with it alone, and is refused once the passkey is deleted.
await page.goto('/account');
await page.waitForSelector('#passkeys .notice');
check(
  /IP address/.test(await page.textContent('#passkeys')),
  'passkeys unavailable by IP address, with the reason',
);
const local = base.replace('127.0.0.1', 'localhost');
const ctxP = await newContext({ baseURL: local, colorScheme: 'light' });
const pp = await ctxP.newPage();
watch(pp, 'passkey');
const cdp = await ctxP.newCDPSession(pp);
await cdp.send('WebAuthn.enable');
await cdp.send('WebAuthn.addVirtualAuthenticator', {
  options: {
    protocol: 'ctap2',
    transport: 'internal',
    hasResidentKey: true,
    hasUserVerification: true,
    isUserVerified: true,
    automaticPresenceSimulation: true,
  },
});
await pp.goto('/auth');
await pp.waitForSelector('form');
await pp.fill('input[type=email]', admin.email);
await pp.fill('input[type=password]', admin.password);
await pp.click('button[type=submit]');
await pp.waitForURL(local + '/');
await pp.goto('/account');
await pp.waitForSelector('#passkeys form');
await pp.fill('#passkeys input[type=text]', 'Walk key');
await pp.click('#passkeys button[type=submit]');
await pp.waitForSelector('#passkeys tbody tr', { timeout: 15000 }).catch(() => {});
const listed = (await pp.textContent('#passkeys')).replace(/\s+/g, ' ');
log('passkeys:', listed);
check(listed.includes('Walk key') && listed.includes('localhost'), 'passkey registered and listed');
await shot(pp, 'admin-passkeys-desktop-light');

// Signed out, the passkey alone signs in (from the button, or the autofill offer if the
// browser answered that first).
async function passkeySignIn() {
  await pp.goto('/auth');
  // The autofill offer may sign in before the form is even looked for.
  await Promise.race([
    pp.waitForSelector('form', { timeout: 30000 }),
    pp.waitForURL((u) => !u.pathname.startsWith('/auth'), { timeout: 30000 }),
  ]).catch(() => {});
  await Promise.race([
    pp.waitForSelector('text=Sign in with a passkey', { timeout: 10000 }),
    pp.waitForURL((u) => !u.pathname.startsWith('/auth'), { timeout: 10000 }),
  ]).catch(() => {});
  if (pp.url().includes('/auth')) await pp.click('text=Sign in with a passkey').catch(() => {});
}
// The sign-in page's autofill offer may sign in with the passkey the moment the page is shown:
// on a slow machine before the page could be looked at. The sign-out is over once its request
// is answered; the page is photographed where it is still shown.
const signedOut = pp.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/auth/logout');
await pp.click('text=Sign out');
await signedOut;
await pp.waitForURL((u) => !u.pathname.startsWith('/account'));
if (pp.url().includes('/auth')) await shot(pp, 'auth-passkey-desktop-light');
await passkeySignIn();
await pp.waitForURL((u) => !u.pathname.startsWith('/auth'), { timeout: 15000 }).catch(() => {});
check(!pp.url().includes('/auth'), `signed in with the passkey alone (${pp.url()})`);

await pp.goto('/account');
await pp.waitForSelector('#passkeys tbody tr');
await pp.click('#passkeys tbody tr >> text=Remove');
await pp.click('#passkeys tbody tr .confirm >> text=Remove');
await pp.waitForSelector('text=No passkeys yet.', { timeout: 10000 }).catch(() => {});
check((await pp.locator('#passkeys tbody tr').count()) === 0, 'passkey deleted');

await pp.click('text=Sign out');
await pp.waitForURL('**/auth**');
await passkeySignIn();
await pp.waitForSelector('.passkey-signin .form-error', { timeout: 15000 }).catch(() => {});
const refusal = (await pp.locator('.passkey-signin').textContent()) ?? '';
log('deleted passkey:', refusal);
check(
  pp.url().includes('/auth') && /not accepted/.test(refusal),
  'a deleted passkey is refused at sign-in',
);
await shot(pp, 'auth-passkey-refused-desktop-light');
await ctxP.close();

process.exit(await finish());
