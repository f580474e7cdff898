import { Notice, PageHeader } from '../../components/ui';
import { useTitle } from '../../lib/hooks';
import { useSession } from '../../lib/session';
import { ClusterSection } from '../cluster/ClusterSection';
import { GoogleSettings } from './GoogleSettings';
import { Invitations } from './Invitations';
import { OwnAccount } from './OwnAccount';
import { ServerLog } from './ServerLog';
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
              <a href="#cluster">Cluster</a>
              <a href="#logs">Log</a>
            </nav>
          )
        }
      />
      <OwnAccount />
      {isAdmin ? (
        <>
          <Users />
          <Invitations />
          <GoogleSettings />
          <ClusterSection />
          <ServerLog />
        </>
      ) : (
        <Notice>User administration, invitations and the server log are for administrators.</Notice>
      )}
    </>
  );
}
