import { Notice, PageHeader } from '../../components/ui';
import { useTitle } from '../../lib/hooks';
import { useSession } from '../../lib/session';
import { ClusterSection } from '../cluster/ClusterSection';
import { FederationSection } from '../federation/FederationSection';
import { GoogleSettings } from './GoogleSettings';
import { Connectors } from './Connectors';
import { Invitations } from './Invitations';
import { OwnAccount } from './OwnAccount';
import { Passkeys } from './Passkeys';
import { ServerLog } from './ServerLog';
import { ServerSettings } from './settings/ServerSettings';
import { Users } from './Users';

export function AdminPage() {
  const { isAdmin } = useSession();
  useTitle('Admin');
  return (
    <>
      <PageHeader
        title="Admin"
        actions={
          isAdmin && (
            <nav className="subnav" aria-label="Sections">
              <a href="#account">Account</a>
              <a href="#users">Users</a>
              <a href="#invitations">Invitations</a>
              <a href="#google">Google</a>
              <a href="#settings">Settings</a>
              <a href="#connectors">Connectors</a>
              <a href="#cluster">Cluster</a>
              <a href="#federation">Federation</a>
              <a href="#logs">Log</a>
            </nav>
          )
        }
      />
      <OwnAccount />
      <Passkeys />
      {isAdmin ? (
        <>
          <Users />
          <Invitations />
          <GoogleSettings />
          <ServerSettings />
          <Connectors />
          <ClusterSection />
          <FederationSection />
          <ServerLog />
        </>
      ) : (
        <Notice>User administration, invitations, connectors and the server log are for administrators.</Notice>
      )}
    </>
  );
}
