import type { ReactNode } from 'react';
import { Link, Notice, PageHeader } from '../../components/ui';
import { useTitle } from '../../lib/hooks';
import { useSession } from '../../lib/session';
import { ClusterSection } from '../cluster/ClusterSection';
import { FederationSection } from '../federation/FederationSection';
import { GoogleSettings } from './GoogleSettings';
import { Connectors } from './Connectors';
import { Invitations } from './Invitations';
import { ServerLog } from './ServerLog';
import { ServerSettings } from './settings/ServerSettings';
import { Users } from './Users';

// The administrator's pages, each at its own address. The cluster's two pages sit under the
// "Cluster" entry of the top bar, the others under "Settings"; all of them share one row of tabs.
export interface AdminSection {
  path: string;
  label: string;
  group: 'settings' | 'cluster';
  render: () => ReactNode;
}

export const adminSections: AdminSection[] = [
  {
    path: '/admin',
    label: 'Users and invitations',
    group: 'settings',
    render: () => (
      <>
        <Users />
        <Invitations />
      </>
    ),
  },
  { path: '/admin/sign-in', label: 'Sign-in', group: 'settings', render: () => <GoogleSettings /> },
  { path: '/admin/server', label: 'Server', group: 'settings', render: () => <ServerSettings /> },
  { path: '/admin/connectors', label: 'Connectors', group: 'settings', render: () => <Connectors /> },
  { path: '/admin/cluster', label: 'Cluster', group: 'cluster', render: () => <ClusterSection /> },
  { path: '/admin/federation', label: 'Federation', group: 'cluster', render: () => <FederationSection /> },
  { path: '/admin/log', label: 'Log', group: 'settings', render: () => <ServerLog /> },
];

export function inAdminGroup(group: AdminSection['group'], path: string): boolean {
  return adminSections.some((s) => s.group === group && s.path === path);
}

export function AdminPage({ section }: { section: AdminSection }) {
  const { isAdmin } = useSession();
  useTitle(section.label);
  if (!isAdmin) {
    return (
      <>
        <PageHeader title={section.label} />
        <Notice>
          This page is for administrators. Your own password, passkeys and sessions are under{' '}
          <Link to="/account">Account</Link>.
        </Notice>
      </>
    );
  }
  return (
    <>
      <PageHeader
        title={section.group === 'cluster' ? 'Cluster' : 'Settings'}
        actions={
          <nav className="subnav" aria-label="Administration pages">
            {adminSections.map((s) => (
              <Link key={s.path} to={s.path} className={s.path === section.path ? 'active' : undefined} current={s.path === section.path}>
                {s.label}
              </Link>
            ))}
          </nav>
        }
      />
      {section.render()}
    </>
  );
}
