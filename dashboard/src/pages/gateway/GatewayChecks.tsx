// Before the gateway is switched on: whether this node can host it (free ports, Docker networks,
// the external proxy's directory, certificates) and whether the internet reaches its ports.
import { useState, type FormEvent } from 'react';
import { checkGatewayPublic, errorText, getGatewayPreflight, type PublicCheckResult } from '../../api';
import { ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { useLoad } from '../../lib/hooks';

function PreflightPanel({ version }: { version: number }) {
  const pf = useLoad((signal) => getGatewayPreflight(signal), [version]);
  return (
    <div className="gateway-preflight">
      <h3>
        Can this node host the gateway?{' '}
        {pf.data && <StatusDot state={pf.data.ready ? 'ok' : 'warn'} label={pf.data.ready ? 'ready' : 'not ready'} />}
      </h3>
      {pf.error && <ErrorBox error={pf.error} onRetry={pf.reload} />}
      {!pf.data && !pf.error && <Spinner label="Checking this node…" />}
      {pf.data && (
        <>
          <p className="muted small">
            Mode {pf.data.mode || 'managed'}
            {pf.data.manage_kind ? ` · runs the proxy through ${pf.data.manage_kind}` : ''} · certificates{' '}
            {pf.data.certs_replicated ? 'available here' : 'not replicated to this node yet'}
          </p>
          <ul className="preflight-ports">
            {pf.data.ports.map((p, i) => (
              <li key={`${p.port}-${i}`}>
                <StatusDot state={p.free ? 'ok' : 'down'} label={p.free ? 'free' : 'taken'} /> port {p.port}
                {p.free ? ' is free' : ` is taken by ${p.by || 'another process'}`}
              </li>
            ))}
            {pf.data.networks.map((n) => (
              <li key={`net-${n.name}`}>
                <StatusDot state={n.ok ? 'ok' : 'down'} label={n.ok ? 'exists' : 'missing'} /> Docker network{' '}
                <code>{n.name}</code>
                {n.note ? ` — ${n.note}` : ''}
              </li>
            ))}
            {pf.data.dynamic_dir && (
              <li>
                <StatusDot state={pf.data.dynamic_dir.ok ? 'ok' : 'down'} label={pf.data.dynamic_dir.ok ? 'writable' : 'unusable'} />{' '}
                Traefik directory <code>{pf.data.dynamic_dir.name || '(none)'}</code>
                {pf.data.dynamic_dir.note ? ` — ${pf.data.dynamic_dir.note}` : ''}
              </li>
            )}
          </ul>
          {pf.data.problems.length > 0 && (
            <Notice kind="warn">
              <ul className="preflight-problems">
                {pf.data.problems.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            </Notice>
          )}
          <button type="button" className="btn small" onClick={pf.reload}>
            Check again
          </button>
        </>
      )}
    </div>
  );
}

function PublicResult({ r }: { r: PublicCheckResult }) {
  return (
    <div className="public-check-result">
      {r.error ? (
        <Notice kind="warn">{r.error}</Notice>
      ) : (
        <p className="small">
          Probed <code>{r.public_ip}</code>
          {r.detected ? ' (this node’s public address as the echo services see it)' : ''} through {r.provider}
        </p>
      )}
      {Object.keys(r.candidates).length > 0 && (
        <p className="muted small">
          Echo answers:{' '}
          {Object.entries(r.candidates)
            .map(([svc, ip]) => `${svc} → ${ip}`)
            .join(' · ')}
        </p>
      )}
      {r.ports?.map((p) => (
        <div key={p.port} className="public-port">
          <h4>
            <StatusDot state={p.reachable ? 'ok' : 'down'} label={p.reachable ? 'reachable' : 'unreachable'} /> Port {p.port}{' '}
            {p.reachable ? 'is reachable from the internet' : 'is not reachable from the internet'}
          </h4>
          {p.probes && (
            <ul className="small">
              {p.probes.map((n) => (
                <li key={n.node}>
                  {n.node}
                  {n.location ? ` (${n.location})` : ''}: {n.ok ? `connected${n.time_ms ? ` in ${n.time_ms.toFixed(0)} ms` : ''}` : n.error}
                </li>
              ))}
            </ul>
          )}
        </div>
      ))}
    </div>
  );
}

function PublicCheckPanel() {
  const [target, setTarget] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<PublicCheckResult | null>(null);
  const run = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      setResult(await checkGatewayPublic(target.trim()));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="gateway-public-check" onSubmit={run}>
      <h3>Can the internet reach the gateway ports?</h3>
      <label>
        Address or host name to probe <span className="muted small">(empty: this node’s public address)</span>
        <input value={target} onChange={(e) => setTarget(e.target.value)} placeholder="auto-detect" />
      </label>
      <button type="submit" className="btn small" disabled={busy}>
        {busy ? 'Checking… (up to a minute or two)' : 'Check from the internet'}
      </button>
      {error && <ErrorBox error={error} />}
      {result && <PublicResult r={result} />}
    </form>
  );
}

export function GatewayChecks({ version }: { version: number }) {
  return (
    <section className="panel gateway-checks">
      <h2>Checks</h2>
      <PreflightPanel version={version} />
      <PublicCheckPanel />
    </section>
  );
}
