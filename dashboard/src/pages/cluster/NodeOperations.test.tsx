import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { ClusterStatus } from '../../api';
import { NodeOperations } from './NodeOperations';

const status = (over: Partial<ClusterStatus>): ClusterStatus => ({
  enabled: true,
  cluster_id: 'c1',
  node_id: 'b',
  state: 'Follower',
  leader_id: '',
  applied_index: 3,
  commit_index: 3,
  peers: [],
  peer_urls: [],
  boot_error: '',
  isolation: null,
  ...over,
});

describe('NodeOperations', () => {
  it('shows why a cut-off node hears no leader and offers the address it really has', () => {
    const html = renderToStaticMarkup(
      <NodeOperations
        status={status({
          isolation: {
            kind: 'raft_isolated',
            severity: 'error',
            title: 'Node advertises an address it no longer has',
            detail: 'This node tells the cluster to reach it at 10.0.0.5:7000, but …',
            action: 'Give the machine 10.0.0.5 back, or move the node to 10.0.0.9.',
            fix: 'readvertise',
            fix_target: '10.0.0.9:7000',
            since: '2026-12-15T01:00:00Z',
          },
        })}
        onChanged={() => {}}
      />,
    );
    expect(html).toContain('role="alert"');
    expect(html).toContain('Node advertises an address it no longer has');
    expect(html).toContain('Use 10.0.0.9:7000');
    expect(html).not.toContain('This node hears its cluster.');
  });

  it('offers every action behind a confirmation and no fix without an alert', () => {
    const html = renderToStaticMarkup(<NodeOperations status={status({})} onChanged={() => {}} />);
    expect(html).toContain('This node hears its cluster.');
    for (const label of ['Re-attach', 'Leave cluster', 'Wipe state', 'Factory reset']) {
      expect(html).toContain(`>${label}</button>`);
    }
    expect(html).not.toContain('Leave the cluster');
    expect(html).not.toContain('Use ');
  });
});
