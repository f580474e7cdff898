import { useState, type FormEvent, type ReactNode } from 'react';
import type { ConnectorPreview, ProxmoxForm } from '../../api';
import { ErrorBox } from '../../components/ui';
import { useTestAndSave } from './useTestAndSave';

const emptyForm: ProxmoxForm = { endpoint: '', token_id: '', secret: '', skip_tls_verify: false };

// The words of one kind of API-token connector form.
export type TokenFormText = {
  className: string;
  label: string;
  title: string;
  endpointPlaceholder: string;
  tokenPlaceholder: string;
  certificate: string;
  hint: string;
  testButton: string;
  addButton: string;
};

// A form that tests an API token against a remote system and then adds it as a connector.
export function TokenConnectorForm({
  text,
  suggested,
  test,
  create,
  preview: showPreview,
  onAdded,
}: {
  text: TokenFormText;
  suggested?: string;
  test: (form: ProxmoxForm) => Promise<ConnectorPreview>;
  create: (form: ProxmoxForm) => Promise<unknown>;
  preview: (p: ConnectorPreview) => ReactNode;
  onAdded: () => void;
}) {
  const [form, setForm] = useState<ProxmoxForm>({ ...emptyForm, endpoint: suggested ?? '' });
  const { busy, error, preview, run: step } = useTestAndSave<ConnectorPreview>();

  function run(what: 'test' | 'add') {
    return step(what, async () => {
      if (what === 'test') return test(form);
      await create(form);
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
    <form className={text.className} onSubmit={submit} aria-label={text.label}>
      <h3>{text.title}</h3>
      <label>
        API address
        <input required placeholder={text.endpointPlaceholder} value={form.endpoint} onChange={set('endpoint')} />
      </label>
      <label>
        API token id
        <input required placeholder={text.tokenPlaceholder} value={form.token_id} onChange={set('token_id')} />
      </label>
      <label>
        Token secret
        <input required type="password" autoComplete="off" value={form.secret} onChange={set('secret')} />
      </label>
      <label className="check">
        <input type="checkbox" checked={form.skip_tls_verify} onChange={set('skip_tls_verify')} />
        {text.certificate}
      </label>
      <p className="muted small">{text.hint}</p>
      <div className="row-actions">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void run('test')}>
          {busy === 'test' ? 'Testing…' : text.testButton}
        </button>
        <button type="submit" className="btn primary" disabled={busy !== null}>
          {busy === 'add' ? 'Adding…' : text.addButton}
        </button>
      </div>
      {preview && showPreview(preview)}
      {error && <ErrorBox error={error} />}
    </form>
  );
}
