import { describe, expect, it } from 'vitest';
import { checkedText, followRestart, restartBlocked, updateNowBlocked, updateOffer } from './admin/settings/ServerSettings';
import type { UpdateInfo } from './admin/settings/settingsApi';
import { inStep, leads, removeBlocked, stateWords } from './cluster/ClusterSection';
import { gatewayRuns } from './gateway/GatewayPage';
import type { GatewayState } from '../api';

describe('what the status lines claim', () => {
  it('claims the latest release only after the release source named one', () => {
    const cases: [Parameters<typeof updateOffer>[0], string][] = [
      [{ update_available: false }, 'The release source has not been asked yet.'],
      [{ update_available: false, checked_at: '2026-12-16T03:00:00Z' }, 'The release source named no release of this channel.'],
      [{ update_available: false, checked_at: '2026-12-16T03:00:00Z', latest: 'v1.0.0' }, 'This server runs the latest release of its channel.'],
      [{ update_available: true, checked_at: '2026-12-16T03:00:00Z', latest: 'v2.0.0' }, 'An update is available: v2.0.0.'],
      [
        { update_available: false, check_failed_at: '2026-12-16T04:00:00Z' },
        'The release source could not be reached: whether a newer release exists is unknown.',
      ],
      [
        { update_available: false, checked_at: '2026-12-16T03:00:00Z', latest: 'v1.0.0', check_failed_at: '2026-12-16T04:00:00Z' },
        'The release source could not be reached: whether a newer release exists is unknown.',
      ],
    ];
    for (const [info, want] of cases) expect(updateOffer(info)).toBe(want);
  });

  it('greys Update now only after a check that named nothing newer, and says so', () => {
    const checked = '2026-12-16T03:00:00Z';
    const cases: [Parameters<typeof updateNowBlocked>[0], string | null][] = [
      // Not asked yet, or the last check failed: pressing it asks first.
      [{ update_available: false }, null],
      [{ update_available: false, checked_at: checked, latest: 'v1.0.0', check_failed_at: '2026-12-16T04:00:00Z' }, null],
      [{ update_available: true, checked_at: checked, latest: 'v2.0.0' }, null],
      [{ update_available: false, checked_at: checked, latest: 'v1.0.0' }, 'Update now is unavailable: this server runs v1.0.0, the latest release of its channel.'],
      [{ update_available: false, checked_at: checked }, 'Update now is unavailable: the release source named no release of this channel.'],
      // Its package upgrades it: never offered, whatever the source found.
      [
        { update_available: true, checked_at: checked, latest: 'v2.0.0', package_upgrade: 'apt install ./keldra_<version>_amd64.deb' },
        'Update now is unavailable: this installation is upgraded through its package (apt install ./keldra_<version>_amd64.deb).',
      ],
      [
        { update_available: false, package_upgrade: 'apt install ./keldra_<version>_amd64.deb' },
        'Update now is unavailable: this installation is upgraded through its package (apt install ./keldra_<version>_amd64.deb).',
      ],
      // The unit's install step would refuse what it stages.
      [
        { update_available: true, checked_at: checked, latest: 'v2.0.0', install_refusal: 'the unit\'s install step would refuse …' },
        'Update now is unavailable: the unit\'s install step trusts another release key (see above).',
      ],
      // No release key anywhere: nothing could be verified, whether or not a release is known.
      [
        { update_available: true, checked_at: checked, latest: 'v2.0.0', no_release_key: 'no release key is configured …' },
        'Update now is unavailable: no release key is configured, so no release can be verified (see above).',
      ],
      [{ update_available: false, no_release_key: 'no release key is configured …' }, 'Update now is unavailable: no release key is configured, so no release can be verified (see above).'],
    ];
    for (const [info, want] of cases) expect(updateNowBlocked(info)).toBe(want);
  });

  it('follows a restart after Update now to the release the server came back on', async () => {
    // Each answer of the version endpoint in turn: a release, or null where the server is away.
    const cases: [string, (string | null)[], string | null][] = [
      ['back on the new release after a gap', ['v1.0.0', null, null, 'v2.0.0'], 'v2.0.0'],
      ['back on the old one: the install step refused it', ['v1.0.0', null, 'v1.0.0'], 'v1.0.0'],
      ['on the new release without a gap seen', ['v1.0.0', 'v2.0.0'], 'v2.0.0'],
      ['never away and never another release', ['v1.0.0'], null],
    ];
    for (const [what, answers, want] of cases) {
      let asked = 0;
      const ask = async (): Promise<UpdateInfo> => {
        const current = answers[Math.min(asked++, answers.length - 1)];
        if (current === null) throw new Error('connection refused');
        return { current, deployment: 'native', channel: 'stable', update_available: false, auto_update: false } as UpdateInfo;
      };
      const back = await followRestart('v1.0.0', ask, async () => {}, 20, 1);
      expect(back?.current ?? null, what).toBe(want);
    }
    // An installation still running is waited for; one that failed ends the wait with its reason.
    const answers: Partial<UpdateInfo>[] = [{ update_running: true }, { update_running: true }, { update_error: 'signature refused' }];
    let asked = 0;
    const failed = await followRestart(
      'v1.0.0',
      async () => ({ current: 'v1.0.0', deployment: 'native', channel: 'stable', update_available: true, auto_update: false, ...answers[Math.min(asked++, 2)] }) as UpdateInfo,
      async () => {},
      20,
      1,
    );
    expect(failed?.update_error).toBe('signature refused');
    expect(asked).toBe(3);
  });

  it('gives the time of the last check, the failed one too', () => {
    const at = (t: string) => new Date(t).toLocaleString();
    const ok = '2026-12-16T03:00:00Z';
    const failed = '2026-12-16T04:00:00Z';
    expect(checkedText({})).toBe('not yet');
    expect(checkedText({ checked_at: ok })).toBe(at(ok));
    expect(checkedText({ check_failed_at: failed })).toBe(`${at(failed)} (failed)`);
    expect(checkedText({ checked_at: ok, check_failed_at: failed })).toBe(`${at(failed)} (failed; the last success at ${at(ok)})`);
  });

  it('says who restarts a server that Restart / redeploy cannot reach', () => {
    expect(restartBlocked({ apply_mode: 'controller', managed_externally: false }, {})).toBeNull();
    expect(restartBlocked({ apply_mode: 'webhook', managed_externally: true }, {})).toBeNull();
    expect(restartBlocked({ apply_mode: 'manual', managed_externally: false }, { systemd_unit: 'keldra' })).toBe(
      'Restart / redeploy is unavailable: systemd runs this server as the unit keldra; run "systemctl restart keldra" to apply saved settings.',
    );
    expect(restartBlocked({ apply_mode: 'manual', managed_externally: false }, {})).toMatch(/started by hand/);
    expect(restartBlocked({ apply_mode: 'manual', managed_externally: true }, {})).toMatch(/outside orchestrator .* deploy webhook/);
  });

  it('says whether this node is in step with its cluster in words, not log indexes', () => {
    expect(inStep({ applied_index: 108, commit_index: 108 })).toBe('in step with the cluster');
    expect(inStep({ applied_index: 107, commit_index: 108 })).toBe('catching up with the cluster (1 change to go)');
    expect(inStep({ applied_index: 100, commit_index: 108 })).toBe('catching up with the cluster (8 changes to go)');
    // Whatever it applied, a node the cluster does not count in is in step with nothing.
    const out = (kind: string) => ({ kind, severity: 'error', title: '', detail: '', since: '2026-12-18T02:00:00Z' });
    expect(inStep({ applied_index: 108, commit_index: 108, membership: out('raft_removed') })).toBe('no longer in the cluster');
    expect(inStep({ applied_index: 108, commit_index: 108, membership: out('raft_not_member') })).toBe(
      'left out of the configuration its leader holds',
    );
  });

  it('greys a removal that would leave the cluster without a leader, and names no leader the cluster lacks', () => {
    const voter = (id: string, answering?: boolean) => ({ id, addr: `${id}:7000`, suffrage: 'voter', answering });
    const oneDown = [voter('a', true), voter('b', true), voter('c', false)];
    // Without b, a and c must both answer; c does not.
    expect(removeBlocked(oneDown, 'b')).toBe(
      'Not now: without b the cluster needs most of its other voters, and c does not answer. Bring it back, or remove it first.',
    );
    // Removing the silent one leaves a and b, who answer.
    expect(removeBlocked(oneDown, 'c')).toBeNull();
    expect(removeBlocked([voter('a', true), voter('b', true), voter('c', true)], 'b')).toBeNull();
    expect(removeBlocked([...oneDown, { id: 'n', addr: 'n:7000', suffrage: 'nonvoter', answering: true }], 'n')).toBeNull();
    expect(removeBlocked([voter('a', true), voter('b', true), voter('c', false), voter('d', false), voter('e', true)], 'e')).toMatch(
      /and c, d do not answer\. Bring them back, or remove them first\./,
    );

    const status = { state: 'Leader', node_id: 'a', leader_id: 'a', peers: oneDown };
    expect(leads(status)).toBe(true);
    expect(stateWords(status)).toBe('Leader');
    expect(stateWords(status, true)).toBe('state unknown: its status did not answer');
    // A leader that hears too few voters leads nothing.
    const alone = { ...status, peers: [voter('a', true), voter('c', false)] };
    expect(leads(alone)).toBe(false);
    expect(stateWords(alone)).toBe('no leader: too few voters answer');
    expect(stateWords({ state: 'Candidate', node_id: 'a', leader_id: '', peers: oneDown })).toBe('Candidate, no leader now');
    expect(stateWords({ state: 'Follower', node_id: 'b', leader_id: 'a', peers: [voter('a'), voter('b')] })).toBe('Follower');
  });

  it('offers the forms of a gateway only while one runs', () => {
    const state = (enabled: boolean, is_gateway_node: boolean, last_error?: string) =>
      ({ config: { enabled }, status: { is_gateway_node, last_error } }) as unknown as Pick<GatewayState, 'config' | 'status'>;
    expect(gatewayRuns(state(false, false))).toBe(false);
    expect(gatewayRuns(state(true, true))).toBe(true);
    expect(gatewayRuns(state(true, false))).toBe(true);
    expect(gatewayRuns(state(true, true, 'managed mode unavailable on this node'))).toBe(false);
  });
});
