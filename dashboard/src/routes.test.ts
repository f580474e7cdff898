import { describe, expect, it } from 'vitest';
import { matchRoute, navActive, navEntries } from './routes';

describe('the page table', () => {
  it('finds the page of every path the dashboard links to, and none for others', () => {
    const cases: [string, string | null][] = [
      ['/', '/'],
      ['/machines', '/machines'],
      ['/machines/3/stats', '/machines/:id/stats'],
      ['/machines/3/containers', '/machines/:id/containers'],
      ['/applications', '/applications'],
      ['/applications/2/web%20shop', '/applications/:hostId/:project'],
      ['/infrastructure', '/infrastructure'],
      ['/netbird', '/netbird'],
      ['/admin', '/admin'],
      ['/admin/sign-in', '/admin/sign-in'],
      ['/admin/server', '/admin/server'],
      ['/admin/connectors', '/admin/connectors'],
      ['/admin/cluster', '/admin/cluster'],
      ['/admin/federation', '/admin/federation'],
      ['/admin/log', '/admin/log'],
      ['/account', '/account'],
      ['/nodes/4', '/nodes/:hostId'],
      ['/gateway', '/gateway'],
      ['/backups', '/backups'],
      ['/nowhere', null],
      ['/admin/nothing', null],
      ['/machines/3', null],
    ];
    for (const [path, pattern] of cases) expect(matchRoute(path)?.route.pattern ?? null, path).toBe(pattern);
    expect(matchRoute('/applications/2/web%20shop')?.params).toEqual({ hostId: '2', project: 'web shop' });
  });

  it("shows administrators every page of the top bar, and users only theirs", () => {
    const labels = (admin: boolean) => navEntries(admin).map((n) => n.entry.label);
    expect(labels(true)).toEqual(['Overview', 'Machines', 'Applications', 'Infrastructure', 'NetBird', 'Gateway', 'Backups', 'Cluster', 'Settings']);
    expect(labels(false)).toEqual(['Overview', 'Machines', 'Applications', 'Infrastructure', 'Gateway']);
  });

  it('lights the one top-bar entry a page belongs to', () => {
    const lit = (path: string) =>
      navEntries(true)
        .filter((n) => navActive(n.to, n.entry, path))
        .map((n) => n.entry.label);
    const cases: [string, string[]][] = [
      ['/', ['Overview']],
      ['/machines/3/stats', ['Machines']],
      ['/nodes/3', ['Machines']],
      ['/machines/3/containers', ['Applications']],
      ['/applications/2/web', ['Applications']],
      ['/admin/cluster', ['Cluster']],
      ['/admin/federation', ['Cluster']],
      ['/admin', ['Settings']],
      ['/admin/log', ['Settings']],
      ['/account', []],
    ];
    for (const [path, want] of cases) expect(lit(path), path).toEqual(want);
  });
});
