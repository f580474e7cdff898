import { createBackupServer, testBackupServer } from '../../api';
import { Notice } from '../../components/ui';
import { TokenConnectorForm, type TokenFormText } from './TokenConnectorForm';

const text: TokenFormText = {
  className: 'connector-form backup-server-form',
  label: 'Add a Proxmox Backup Server',
  title: 'Add a Proxmox Backup Server',
  endpointPlaceholder: 'https://pbs.example.lan:8007',
  tokenPlaceholder: 'monitor@pbs!keldra',
  certificate: 'Accept any certificate from this backup server (only for a self-signed one you trust)',
  hint: 'The token needs the Audit role on path /. Its secret is stored sealed and never shown again.',
  testButton: 'Test backup server',
  addButton: 'Add backup server',
};

// The form that tests and adds a Proxmox Backup Server.
export function AddBackupServer({ onAdded }: { onAdded: () => void }) {
  return (
    <TokenConnectorForm
      text={text}
      test={testBackupServer}
      create={createBackupServer}
      onAdded={onAdded}
      preview={(p) => (
        <Notice kind="ok">
          Reached <strong>{p.cluster_name}</strong> (Proxmox Backup Server {p.version}), node {p.nodes.join(', ')},{' '}
          {p.guest_count} datastore{p.guest_count === 1 ? '' : 's'}.
        </Notice>
      )}
    />
  );
}
