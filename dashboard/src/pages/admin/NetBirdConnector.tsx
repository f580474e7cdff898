import { useState, type FormEvent } from 'react';
import { createNetBird, testNetBird, type NetBirdForm, type NetBirdPreview } from '../../api';
import { ErrorBox, Notice } from '../../components/ui';
import { useTestAndSave } from './useTestAndSave';

interface Fields {
  endpoint: string;
  secret: string;
  signal: string;
  stun: string;
  relays: string;
}

const empty: Fields = { endpoint: '', secret: '', signal: '', stun: '', relays: '' };

// Blank overrides are left out; relays go one per line.
function toForm(f: Fields): NetBirdForm {
  const form: NetBirdForm = { endpoint: f.endpoint, secret: f.secret };
  if (f.signal.trim()) form.signal = f.signal.trim();
  if (f.stun.trim()) form.stun = f.stun.trim();
  const relays = f.relays
    .split('\n')
    .map((r) => r.trim())
    .filter(Boolean);
  if (relays.length > 0) form.relays = relays;
  return form;
}

function Preview({ p }: { p: NetBirdPreview }) {
  return (
    <Notice kind="ok">
      Reached the account: {p.peers} peer{p.peers === 1 ? '' : 's'} ({p.peers_online} online), {p.networks} network
      {p.networks === 1 ? '' : 's'}, {p.groups} group{p.groups === 1 ? '' : 's'}, {p.reverse_proxy_services} published
      service{p.reverse_proxy_services === 1 ? '' : 's'}.
      {p.matched_hosts.length > 0 ? (
        <ul className="small netbird-matches">
          {p.matched_hosts.map((m) => (
            <li key={`${m.host_id}-${m.peer_name}`}>
              {m.peer_name} is {m.host_name || `machine ${m.host_id}`} (by {m.by})
            </li>
          ))}
        </ul>
      ) : (
        ' None of its peers is a machine known here yet.'
      )}
    </Notice>
  );
}

// Connects the one NetBird account; saving the same account again updates it.
export function AddNetBird({ onAdded }: { onAdded: () => void }) {
  const [fields, setFields] = useState<Fields>(empty);
  const { busy, error, preview, run: step } = useTestAndSave<NetBirdPreview>();

  function run(what: 'test' | 'add') {
    return step(what, async () => {
      if (what === 'test') return testNetBird(toForm(fields));
      const saved = await createNetBird(toForm(fields));
      setFields(empty);
      onAdded();
      return saved.preview;
    });
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    void run('add');
  }

  const set = (k: keyof Fields) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    setFields({ ...fields, [k]: e.target.value });
  return (
    <form className="connector-form netbird-form" onSubmit={submit} aria-label="Connect a NetBird account">
      <h3>Connect a NetBird account</h3>
      <label>
        Management URL
        <input placeholder="https://api.netbird.io (empty: NetBird's cloud)" value={fields.endpoint} onChange={set('endpoint')} />
      </label>
      <label>
        API token
        <input type="password" autoComplete="off" aria-label="NetBird API token" value={fields.secret} onChange={set('secret')} />
      </label>
      <label>
        Signal server (host:port, optional)
        <input value={fields.signal} onChange={set('signal')} />
      </label>
      <label>
        STUN server (host:port, optional)
        <input value={fields.stun} onChange={set('stun')} />
      </label>
      <label>
        Relays (one per line, rels://host[:port] or host:port, optional)
        <textarea rows={2} value={fields.relays} onChange={set('relays')} />
      </label>
      <p className="muted small">The token is stored sealed and never shown again. One NetBird account can be connected.</p>
      <div className="row-actions">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void run('test')}>
          {busy === 'test' ? 'Testing…' : 'Test NetBird'}
        </button>
        <button type="submit" className="btn primary" disabled={busy !== null}>
          {busy === 'add' ? 'Connecting…' : 'Connect NetBird'}
        </button>
      </div>
      {preview && <Preview p={preview} />}
      {error && <ErrorBox error={error} />}
    </form>
  );
}
