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
  membership: null,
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

  it('puts what the cluster says of its membership before the isolation detector', () => {
    const alert = (kind: string, title: string, fix?: string) => ({
      kind,
      severity: 'error',
      title,
      detail: '…',
      ...(fix ? { fix: 'readvertise', fix_target: fix } : {}),
      since: '2026-12-18T02:00:00Z',
    });
    const isolation = alert('raft_isolated', 'Node cut off from its cluster');
    const cases = [
      { membership: alert('raft_removed', 'Node no longer in the cluster'), says: 'Node no longer in the cluster', use: null },
      {
        membership: alert('raft_not_member', "Node left out of its cluster's configuration", '10.0.0.2:7000'),
        says: 'Node left out of its cluster&#x27;s configuration',
        use: 'Use 10.0.0.2:7000',
      },
    ];
    for (const c of cases) {
      const html = renderToStaticMarkup(
        <NodeOperations status={status({ isolation, membership: c.membership })} onChanged={() => {}} />,
      );
      expect(html).toContain(c.says);
      // A removed node is offered its way back: a join with a join token, under its own id.
      const removed = c.membership.kind === 'raft_removed';
      expect(html.includes('>Join cluster</button>'), c.says).toBe(removed);
      if (removed) expect(html).toContain('value="b"');
      expect(html).not.toContain('Node cut off from its cluster');
      expect(html).not.toContain('This node hears its cluster.');
      if (c.use) expect(html).toContain(c.use);
      else expect(html).not.toContain('Use ');
    }
  });

  it('offers every action behind a confirmation and no fix without an alert', () => {
    const html = renderToStaticMarkup(<NodeOperations status={status({})} onChanged={() => {}} />);
    expect(html).toContain('This node hears its cluster.');
    for (const label of ['Re-attach', 'Leave cluster', 'Wipe state', 'Factory reset']) {
      expect(html).toContain(`>${label}</button>`);
    }
    expect(html).not.toContain('Leave the cluster');
    expect(html).not.toContain('Join cluster');
    expect(html).not.toContain('Use ');
  });
});
