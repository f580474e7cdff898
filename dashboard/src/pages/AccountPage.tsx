import { PageHeader } from '../components/ui';
import { useTitle } from '../lib/hooks';
import { OwnAccount } from './admin/OwnAccount';
import { Passkeys } from './admin/Passkeys';

// Every user's own account: the password, passkeys and the way out of every session.
export function AccountPage() {
  useTitle('Account');
  return (
    <>
      <PageHeader title="Account" />
      <OwnAccount />
      <Passkeys />
    </>
  );
}
