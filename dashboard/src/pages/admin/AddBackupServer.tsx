import { useState, type FormEvent } from 'react';
import { createBackupServer, testBackupServer, type ConnectorPreview, type ProxmoxForm } from '../../api';
import { ErrorBox, Notice } from '../../components/ui';
import { useTestAndSave, type Step } from './useTestAndSave';

const emptyForm: ProxmoxForm = { endpoint: '', token_id: '', secret: '', skip_tls_verify: false };

// The form that tests and adds a Proxmox Backup Server.
export function AddBackupServer({ onAdded }: { onAdded: () => void }) {
  const [form, setForm] = useState<ProxmoxForm>(emptyForm);
  const { busy, error, preview, run: step } = useTestAndSave<ConnectorPreview>();

  function run(what: Step) {
    return step(what, async () => {
      if (what === 'test') return testBackupServer(form);
      await createBackupServer(form);
      setForm(emptyForm);
      onAdded();
      return null;
    });
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    void run('add');
  }

  const set = (k: keyof ProxmoxForm) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setForm({ ...form, [k]: k === 'skip_tls_verify' ? e.target.checked : e.target.value });
  return (
    <form className="connector-form backup-server-form" onSubmit={submit} aria-label="Add a Proxmox Backup Server">
      <h3>Add a Proxmox Backup Server</h3>
      <label>
        API address
        <input required placeholder="https://pbs.example.lan:8007" value={form.endpoint} onChange={set('endpoint')} />
      </label>
      <label>
        API token id
        <input required placeholder="monitor@pbs!keldra" value={form.token_id} onChange={set('token_id')} />
      </label>
      <label>
        Token secret
        <input required type="password" autoComplete="off" value={form.secret} onChange={set('secret')} />
      </label>
      <label className="check">
        <input type="checkbox" checked={form.skip_tls_verify} onChange={set('skip_tls_verify')} />
        Accept any certificate from this backup server (only for a self-signed one you trust)
      </label>
      <p className="muted small">
        The token needs the Audit role on path /. Its secret is stored sealed and never shown again.
      </p>
      <div className="row-actions">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void run('test')}>
          {busy === 'test' ? 'Testing…' : 'Test backup server'}
        </button>
        <button type="submit" className="btn primary" disabled={busy !== null}>
          {busy === 'add' ? 'Adding…' : 'Add backup server'}
        </button>
      </div>
      {preview && (
        <Notice kind="ok">
          Reached <strong>{preview.cluster_name}</strong> (Proxmox Backup Server {preview.version}), node{' '}
          {preview.nodes.join(', ')}, {preview.guest_count} datastore{preview.guest_count === 1 ? '' : 's'}.
        </Notice>
      )}
      {error && <ErrorBox error={error} />}
    </form>
  );
}
