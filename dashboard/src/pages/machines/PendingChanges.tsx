import { useState } from 'react';
import { decidePendingChange, errorText, listPendingChanges } from '../../api';
import type { HostPendingChange, PendingFieldChange } from '../../api/types';
import { ErrorBox, Notice } from '../../components/ui';
import { formatDateTime } from '../../lib/format';
import { useLoad } from '../../lib/hooks';

const fieldNames: Record<string, string> = { mac_address: 'MAC address', name: 'Name' };

export function ChangedFields({ changes }: { changes: PendingFieldChange[] | null }) {
  if (!changes?.length) return <p className="muted small">The server holds no readable list of the changed fields.</p>;
  return (
    <table className="changes">
      <tbody>
        {changes.map((f) => (
          <tr key={f.field}>
            <th>{fieldNames[f.field] ?? f.field}</th>
            <td>
              <code>{f.old || '–'}</code>
            </td>
            <td aria-hidden="true">→</td>
            <td>
              <code>{f.new || '–'}</code>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function PendingChanges() {
  const changes = useLoad(listPendingChanges, []);
  const [message, setMessage] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function decide(c: HostPendingChange, verdict: 'approve' | 'reject') {
    setMessage(null);
    try {
      await decidePendingChange(c.change_id, verdict);
      setMessage({
        kind: 'ok',
        text: `${verdict === 'approve' ? 'Applied' : 'Rejected'} the change for ${c.host_name || c.host_mac}.`,
      });
    } catch (e) {
      setMessage({ kind: 'warn', text: errorText(e) });
    }
    changes.reload();
  }

  const list = changes.data ?? [];
  // Nothing waits: the panel would only take the top of the page. A decision just made still
  // shows its outcome, and a failed load says so.
  if (list.length === 0 && !message && !changes.error) return null;
  return (
    <section className="panel">
      <h2>Identity changes waiting for review</h2>
      <p className="muted small">
        A connector reported a new name or MAC address for a machine it has known for a while. Nothing changes until
        you approve.
      </p>
      {message && <Notice kind={message.kind}>{message.text}</Notice>}
      {changes.error && <ErrorBox error={changes.error} onRetry={changes.reload} />}
      {changes.data && list.length === 0 && <p className="muted">Nothing else to review.</p>}
      {list.map((c) => (
        <div key={c.change_id} className="pending">
          <div className="pending-head">
            <strong>{c.host_name || c.host_mac}</strong>
            <span className="muted small">
              from {c.source} · {formatDateTime(c.created_at)}
              {c.status === 'rejected' ? ' · rejected before' : ''}
            </span>
          </div>
          <ChangedFields changes={c.changes} />
          <div className="row-actions">
            <button type="button" className="btn primary small" onClick={() => void decide(c, 'approve')}>
              Approve
            </button>
            {c.status !== 'rejected' && (
              <button type="button" className="btn small" onClick={() => void decide(c, 'reject')}>
                Reject
              </button>
            )}
          </div>
        </div>
      ))}
    </section>
  );
}
