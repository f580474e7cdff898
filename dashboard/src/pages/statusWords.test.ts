import { describe, expect, it } from 'vitest';
import { updateOffer } from './admin/settings/ServerSettings';
import { inStep } from './cluster/ClusterSection';
import { gatewayRuns } from './gateway/GatewayPage';
import type { GatewayState } from '../api';

describe('what the status lines claim', () => {
  it('claims the latest release only after the release source named one', () => {
    const cases: [Parameters<typeof updateOffer>[0], string][] = [
      [{ update_available: false }, 'The release source has not been asked yet.'],
      [{ update_available: false, checked_at: '2026-12-16T03:00:00Z' }, 'The release source named no release of this channel.'],
      [{ update_available: false, checked_at: '2026-12-16T03:00:00Z', latest: 'v1.0.0' }, 'This server runs the latest release of its channel.'],
      [{ update_available: true, checked_at: '2026-12-16T03:00:00Z', latest: 'v2.0.0' }, 'An update is available: v2.0.0.'],
    ];
    for (const [info, want] of cases) expect(updateOffer(info)).toBe(want);
  });

  it('says whether this node is in step with its cluster in words, not log indexes', () => {
    expect(inStep({ applied_index: 108, commit_index: 108 })).toBe('in step with the cluster');
    expect(inStep({ applied_index: 107, commit_index: 108 })).toBe('catching up with the cluster (1 change to go)');
    expect(inStep({ applied_index: 100, commit_index: 108 })).toBe('catching up with the cluster (8 changes to go)');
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
