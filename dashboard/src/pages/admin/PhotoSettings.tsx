import { useState, type FormEvent } from 'react';
import { errorText, savePhotoSettings, type Connector, type PhotoSettings as Form } from '../../api';
import { ErrorBox, Notice } from '../../components/ui';

// The key and search of the overview's background photographs. The key is checked before it is
// saved and never shown again; an empty key keeps the stored one.
export function PhotoSettings({ configured, onSaved }: { configured?: Connector; onSaved: () => void }) {
  const [form, setForm] = useState<Form>({ api_key: '', query: '' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      await savePhotoSettings(form);
      setForm({ api_key: '', query: form.query });
      setSaved(true);
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form className="connector-form photo-form" onSubmit={(e) => void submit(e)} aria-label="Wallpaper photos">
      <h3>Wallpaper photos</h3>
      <p className="muted small">
        A Pexels API key shows a photograph behind the overview, a new one every five minutes.
        {configured ? ' A key is stored; leave the field empty to keep it.' : ''}
      </p>
      <label>
        Pexels API key
        <input
          type="password"
          autoComplete="off"
          required={!configured}
          value={form.api_key}
          onChange={(e) => setForm({ ...form, api_key: e.target.value })}
        />
      </label>
      <label>
        Search
        <input
          placeholder="abstract dark technology"
          value={form.query}
          onChange={(e) => setForm({ ...form, query: e.target.value })}
        />
      </label>
      <div className="row-actions">
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? 'Saving…' : 'Save wallpaper settings'}
        </button>
      </div>
      {saved && <Notice kind="ok">Saved; the overview shows the photos on its next visit.</Notice>}
      {error && <ErrorBox error={error} />}
    </form>
  );
}
