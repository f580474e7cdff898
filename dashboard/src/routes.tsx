// Every page of the dashboard, in the order of the top bar. A page joins the dashboard with one
// entry here: its path (":name" parts become parameters), what it draws, and, when it belongs in
// the top bar, its label there.
import type { ReactNode } from 'react';
import { matchPath } from './lib/router';
import { AccountPage } from './pages/AccountPage';
import { AdminPage, adminSections, inAdminGroup } from './pages/admin/AdminPage';
import { AppBackupsPage } from './pages/appbackups/AppBackupsPage';
import { ApplicationPage } from './pages/applications/ApplicationPage';
import { ApplicationsPage } from './pages/applications/ApplicationsPage';
import { FleetApplicationsPage } from './pages/applications/FleetApplicationsPage';
import { GatewayPage } from './pages/gateway/GatewayPage';
import { InfrastructurePage } from './pages/infrastructure/InfrastructurePage';
import { MachinesPage } from './pages/machines/MachinesPage';
import { NetBirdPage } from './pages/netbird/NetBirdPage';
import { NodePage } from './pages/nodes/NodePage';
import { OverviewPage } from './pages/Overview';
import { StatsPage } from './pages/machines/StatsPage';

export interface NavEntry {
  label: string;
  // Whether the entry is lit on `path`; by default on its own path and the pages below it.
  match?: (path: string) => boolean;
  // Shown to administrators only.
  adminOnly?: boolean;
}

export interface PageRoute {
  pattern: string;
  render: (params: Record<string, string>, path: string) => ReactNode;
  nav?: NavEntry;
}

const hostParam = (p: Record<string, string>, name: string) => Number(p[name]) || 0;

export const pageRoutes: PageRoute[] = [
  { pattern: '/', render: () => <OverviewPage />, nav: { label: 'Overview', match: (p) => p === '/' } },
  {
    pattern: '/machines',
    render: () => <MachinesPage />,
    nav: { label: 'Machines', match: (p) => p === '/machines' || /^\/machines\/[^/]+\/stats$/.test(p) || p.startsWith('/nodes/') },
  },
  {
    pattern: '/applications',
    render: () => <FleetApplicationsPage />,
    nav: { label: 'Applications', match: (p) => p.startsWith('/applications') || /^\/machines\/[^/]+\/containers$/.test(p) },
  },
  { pattern: '/infrastructure', render: () => <InfrastructurePage />, nav: { label: 'Infrastructure' } },
  // The NetBird account's view is for administrators.
  { pattern: '/netbird', render: () => <NetBirdPage />, nav: { label: 'NetBird', adminOnly: true } },
  { pattern: '/gateway', render: () => <GatewayPage />, nav: { label: 'Gateway' } },
  // Backups act on applications and hold the repository's secrets: administrators only.
  { pattern: '/backups', render: () => <AppBackupsPage />, nav: { label: 'Backups', adminOnly: true } },
  {
    pattern: '/admin/cluster',
    render: () => <AdminPage section={adminSections.find((s) => s.path === '/admin/cluster')!} />,
    nav: { label: 'Cluster', adminOnly: true, match: (p) => inAdminGroup('cluster', p) },
  },
  {
    pattern: '/admin',
    render: () => <AdminPage section={adminSections[0]} />,
    nav: { label: 'Settings', adminOnly: true, match: (p) => inAdminGroup('settings', p) },
  },
  ...adminSections
    .filter((s) => s.path !== '/admin' && s.path !== '/admin/cluster')
    .map((s) => ({ pattern: s.path, render: () => <AdminPage section={s} /> })),
  { pattern: '/account', render: () => <AccountPage /> },
  { pattern: '/machines/:id/stats', render: (p) => <StatsPage key={p.id} id={p.id} /> },
  { pattern: '/machines/:id/containers', render: (p) => <ApplicationsPage key={p.id} hostId={hostParam(p, 'id')} /> },
  {
    pattern: '/applications/:hostId/:project',
    render: (p, path) => <ApplicationPage key={path} hostId={hostParam(p, 'hostId')} project={p.project} />,
  },
  { pattern: '/nodes/:hostId', render: (p) => <NodePage key={p.hostId} hostId={hostParam(p, 'hostId')} /> },
];

export function navEntries(isAdmin: boolean): { to: string; entry: NavEntry }[] {
  return pageRoutes
    .filter((r) => r.nav && (isAdmin || !r.nav.adminOnly))
    .map((r) => ({ to: r.pattern, entry: r.nav! }));
}

export function navActive(to: string, entry: NavEntry, path: string): boolean {
  return entry.match ? entry.match(path) : path === to || path.startsWith(`${to}/`);
}

export function matchRoute(path: string): { route: PageRoute; params: Record<string, string> } | null {
  for (const route of pageRoutes) {
    const params = matchPath(route.pattern, path);
    if (params) return { route, params };
  }
  return null;
}

export function findPage(path: string): ReactNode | null {
  const m = matchRoute(path);
  return m ? m.route.render(m.params, path) : null;
}
