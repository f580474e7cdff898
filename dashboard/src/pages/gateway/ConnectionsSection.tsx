import { useEffect, useState, type FormEvent } from 'react';
import { errorText, sentence } from '../../api';
import {
  createBlock,
  deleteBlock,
  getConnections,
  listBlocks,
  type ConnClient,
  type StoredBlock,
} from '../../api/gateway-connections';
import { ConfirmButton, Empty, ErrorBox, Notice, Spinner } from '../../components/ui';
import { formatAgo, formatDateTime } from '../../lib/format';
import { useLoad } from '../../lib/hooks';

const refreshEvery = 5000;

// The range a block of one client takes: an address alone, or the /64 an IPv6 client is counted by.
function rangeOf(ip: string): string {
  if (ip.includes('/')) return ip;
  return ip.includes(':') ? `${ip}/128` : `${ip}/32`;
}

function UnblockButtons({ block, onDone, onError }: { block: StoredBlock; onDone: () => void; onError: (e: string) => void }) {
  const lift = (exempt: boolean) => async () => {
    try {
      await deleteBlock(block.block_id, exempt);
      onDone();
    } catch (err) {
      onError(errorText(err));
    }
  };
  return (
    <>
      <ConfirmButton className="btn small" confirmLabel="Unblock" onConfirm={lift(false)}>
        Unblock
      </ConfirmButton>
      <ConfirmButton
        className="btn small"
        confirmLabel="Unblock and exempt"
        title="Also never block this range automatically"
        onConfirm={lift(true)}
      >
        Unblock &amp; exempt
      </ConfirmButton>
    </>
  );
}

function BlockForm({ onDone }: { onDone: () => void }) {
  const [cidr, setCidr] = useState('');
  const [reason, setReason] = useState('');
  const [hours, setHours] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [ownAddress, setOwnAddress] = useState(false);
  const [busy, setBusy] = useState(false);

  const send = async (force: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await createBlock({ cidr, reason, ttl_hours: Number(hours) || 0, force });
      setCidr('');
      setReason('');
      setHours('');
      setOwnAddress(false);
      onDone();
    } catch (err) {
      const text = errorText(err);
      setError(text);
      setOwnAddress(/covers your own IP/.test(text));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void send(false);
  };
  return (
    <form className="connector-form gateway-block-form" onSubmit={submit} aria-label="Block a client">
      <label>
        Address or range
        <input aria-label="Address to block" value={cidr} onChange={(e) => setCidr(e.target.value)} placeholder="203.0.113.7 or 203.0.113.0/24" />
      </label>
      <label>
        Reason
        <input aria-label="Block reason" value={reason} onChange={(e) => setReason(e.target.value)} />
      </label>
      <label>
        Hours (empty: until lifted)
        <input aria-label="Block hours" inputMode="decimal" value={hours} onChange={(e) => setHours(e.target.value)} />
      </label>
      {error && <ErrorBox error={error} />}
      <div className="row-actions">
        {ownAddress && (
          <button type="button" className="btn danger" disabled={busy} onClick={() => void send(true)}>
            Block anyway
          </button>
        )}
        <button type="submit" className="btn primary" disabled={busy || !cidr.trim()}>
          Block
        </button>
      </div>
    </form>
  );
}

function ClientRow({
  c,
  block,
  onChanged,
  onError,
}: {
  c: ConnClient;
  block?: StoredBlock;
  onChanged: () => void;
  onError: (e: string) => void;
}) {
  const errors = c.s4xx + c.s5xx;
  return (
    <tr className="gateway-client">
      <td>
        <code>{c.ip}</code>
        {c.is_blocked && <span className="badge">blocked</span>}
        {c.is_exempt && <span className="badge">exempt</span>}
      </td>
      <td>{c.count}</td>
      <td>{errors}</td>
      <td>{c.no_route}</td>
      <td>{c.scanner_hits}</td>
      <td title={c.suspicion_reasons.join('\n')}>
        <strong>{c.suspicion}</strong>
        {c.suspicion_reasons.length > 0 && <div className="muted small">{c.suspicion_reasons.join('; ')}</div>}
      </td>
      <td className="muted small">{formatAgo(new Date(c.last_seen * 1000))}</td>
      <td className="row-actions">
        {block ? (
          <UnblockButtons block={block} onDone={onChanged} onError={onError} />
        ) : (
          !c.is_blocked && (
            <ConfirmButton
              confirmLabel={`Block ${c.ip}`}
              onConfirm={async () => {
                try {
                  await createBlock({ cidr: rangeOf(c.ip), reason: `by hand: score ${c.suspicion}` });
                  onChanged();
                } catch (err) {
                  onError(errorText(err));
                }
              }}
            >
              Block
            </ConfirmButton>
          )
        )}
      </td>
    </tr>
  );
}

// Who reaches the gateway: the clients with their suspicion, the last requests, and the blocks.
export function ConnectionsSection() {
  const [version, setVersion] = useState(0);
  const view = useLoad((signal) => getConnections(50, 50, signal), [version]);
  const blocks = useLoad((signal) => listBlocks(signal), [version]);
  const [error, setError] = useState<string | null>(null);
  const changed = () => {
    setError(null);
    setVersion((v) => v + 1);
  };
  useEffect(() => {
    const t = window.setInterval(() => setVersion((v) => v + 1), refreshEvery);
    return () => window.clearInterval(t);
  }, []);

  const blockOf = (ip: string) => blocks.data?.find((b) => b.cidr === rangeOf(ip));
  const v = view.data;
  return (
    <section className="panel gateway-connections">
      <div className="panel-head">
        <h2>Connections</h2>
        <button type="button" className="btn small" onClick={changed}>
          Refresh
        </button>
      </div>
      {view.error && <ErrorBox error={view.error} onRetry={view.reload} />}
      {error && <ErrorBox error={error} />}
      {!v && !view.error && <Spinner />}
      {v && !v.available && <Notice>{sentence(v.reason)}</Notice>}
      {v?.available && (
        <>
          <p className="muted small gateway-conn-totals">
            {v.total} requests · {v.unique_ips} clients · {v.no_route} for unrouted hosts · {v.blocked_total} refused by a block
          </p>
          <h3>Top clients</h3>
          {v.top.length === 0 ? (
            <Empty title="No requests yet" />
          ) : (
            <div className="table-wrap" tabIndex={0}>
              <table className="data">
                <thead>
                  <tr>
                    <th>Client</th>
                    <th>Requests</th>
                    <th>Errors</th>
                    <th>Unrouted</th>
                    <th>Scanner hits</th>
                    <th>Score</th>
                    <th>Last seen</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {v.top.map((c) => (
                    <ClientRow key={c.ip} c={c} block={blockOf(c.ip)} onChanged={changed} onError={setError} />
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <h3>Recent requests</h3>
          {v.recent.length === 0 ? (
            <Empty title="No requests yet" />
          ) : (
            <div className="table-wrap" tabIndex={0}>
              <table className="data gateway-recent">
                <thead>
                  <tr>
                    <th>When</th>
                    <th>Client</th>
                    <th>Request</th>
                    <th>Status</th>
                  </tr>
                </thead>
                <tbody>
                  {v.recent.map((e, i) => (
                    <tr key={`${e.ts}-${i}`}>
                      <td className="muted small">{formatAgo(new Date(e.ts * 1000))}</td>
                      <td>
                        <code>{e.ip}</code>
                      </td>
                      <td>
                        {e.method} <code>{e.host}{e.path}</code>
                        {!e.route_id && !e.blocked && <span className="muted small"> · unrouted</span>}
                      </td>
                      <td>{e.blocked ? `${e.status} · blocked` : e.status}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
      <h3>Blocks</h3>
      <BlockForm onDone={changed} />
      {blocks.error && <ErrorBox error={blocks.error} onRetry={blocks.reload} />}
      {blocks.data && blocks.data.length === 0 && <Empty title="No client is blocked" />}
      {blocks.data && blocks.data.length > 0 && (
        <div className="table-wrap" tabIndex={0}>
          <table className="data">
            <thead>
              <tr>
                <th>Range</th>
                <th>Why</th>
                <th>Until</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {blocks.data.map((b) => (
                <tr key={b.block_id} className="gateway-block">
                  <td>
                    <code>{b.cidr}</code> <span className="muted small">{b.source}</span>
                  </td>
                  <td>
                    {b.reason}
                    {b.created_by && <span className="muted small"> · {b.created_by}</span>}
                  </td>
                  <td>{b.expires_at ? formatDateTime(b.expires_at) : 'until lifted'}</td>
                  <td className="row-actions">
                    <UnblockButtons block={b} onDone={changed} onError={setError} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
