import { useEffect, useState, type FormEvent } from 'react';
import { errorText } from '../../api';
import { getAutoBlock, setAutoBlock, type AutoBlockExempt, type AutoBlockPolicy } from '../../api/gateway-connections';
import { ErrorBox, Notice, Spinner } from '../../components/ui';
import { useLoad } from '../../lib/hooks';

// The automatic-blocking policy: the switch, the score that blocks, how long, and the ranges
// never blocked. Switching it on exempts the address it was switched on from.
export function AutoBlockSection() {
  const stored = useLoad((signal) => getAutoBlock(signal), []);
  const [enabled, setEnabled] = useState(false);
  const [threshold, setThreshold] = useState('');
  const [hours, setHours] = useState('');
  const [exempt, setExempt] = useState<AutoBlockExempt[]>([]);
  const [adding, setAdding] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);

  const show = (p: AutoBlockPolicy) => {
    setEnabled(p.enabled);
    setThreshold(p.threshold ? String(p.threshold) : '');
    setHours(p.ttl_hours ? String(p.ttl_hours) : '');
    setExempt(p.exempt);
  };
  useEffect(() => {
    if (stored.data) show(stored.data);
  }, [stored.data]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      show(
        await setAutoBlock({
          enabled,
          threshold: Number(threshold) || 0,
          ttl_hours: Number(hours) || 0,
          exempt,
        }),
      );
      setSaved(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const add = () => {
    const cidr = adding.trim();
    if (!cidr) return;
    setExempt((list) => [...list, { cidr, note: '', created_by: '', created_at: '' }]);
    setAdding('');
  };

  return (
    <section className="panel gateway-autoblock">
      <h2>Automatic blocking</h2>
      {stored.error && <ErrorBox error={stored.error} onRetry={stored.reload} />}
      {!stored.data && !stored.error && <Spinner />}
      {stored.data && (
        <form className="connector-form" onSubmit={submit} aria-label="Automatic blocking">
          <p className="muted small">
            The gateway node blocks clients whose suspicion score over the last minutes reaches the threshold. Private
            addresses, this cluster&apos;s machines and the addresses administrators work from are never blocked.
          </p>
          <label className="check">
            <input type="checkbox" aria-label="Block automatically" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
            Block suspicious clients automatically
          </label>
          <label>
            Threshold score (40–100, empty: 70)
            <input aria-label="Threshold" inputMode="numeric" value={threshold} onChange={(e) => setThreshold(e.target.value)} />
          </label>
          <label>
            Block for hours (empty: 24)
            <input aria-label="Auto-block hours" inputMode="decimal" value={hours} onChange={(e) => setHours(e.target.value)} />
          </label>
          <div>
            <strong>Never blocked automatically</strong>
            {exempt.length === 0 ? (
              <p className="muted small">No exemptions.</p>
            ) : (
              <ul className="gateway-exempt">
                {exempt.map((x, i) => (
                  <li key={`${x.cidr}-${i}`}>
                    <code>{x.cidr}</code>
                    {x.note && <span className="muted small"> · {x.note}</span>}
                    {x.created_by && <span className="muted small"> · {x.created_by}</span>}{' '}
                    <button
                      type="button"
                      className="btn small"
                      onClick={() => setExempt((list) => list.filter((_, j) => j !== i))}
                    >
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="row-actions">
              <input aria-label="Exempt range" value={adding} onChange={(e) => setAdding(e.target.value)} placeholder="198.51.100.0/24" />
              <button type="button" className="btn small" onClick={add}>
                Add exemption
              </button>
            </div>
          </div>
          {error && <ErrorBox error={error} />}
          {saved && <Notice kind="ok">Saved.</Notice>}
          <div className="row-actions">
            <button type="submit" className="btn primary" disabled={busy}>
              Save auto-block settings
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
