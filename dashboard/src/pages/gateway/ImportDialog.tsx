import { useRef, useState, type ChangeEvent } from 'react';
import { errorText } from '../../api';
import { importGatewayConfig, type ImportOutcome } from '../../api/gateway-import';
import { ErrorBox, Notice } from '../../components/ui';

// The largest document the server takes.
const maxDocumentBytes = 1 << 20;

function Outcome({ result }: { result: ImportOutcome }) {
  const verb = result.dry_run ? 'would be ' : '';
  return (
    <div className="gateway-import-result">
      {result.error ? (
        <Notice kind="warn">{result.error}</Notice>
      ) : (
        <Notice kind={result.ok ? 'ok' : 'warn'}>
          {result.dry_run ? 'Dry run' : 'Imported'} ({result.format}): {result.created} {verb}created, {result.updated}{' '}
          {verb}updated, {result.failed} failed.
        </Notice>
      )}
      {result.warnings.length > 0 && (
        <>
          <h3>Warnings</h3>
          <ul className="gateway-import-warnings">
            {result.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </>
      )}
      {result.config && <p className="muted small">Gateway settings: {result.config}</p>}
      {result.routes.length > 0 && (
        <div className="table-wrap">
          <table className="data">
            <thead>
              <tr>
                <th>#</th>
                <th>Route</th>
                <th>Outcome</th>
              </tr>
            </thead>
            <tbody>
              {result.routes.map((r) => (
                <tr key={r.index} className={`gateway-import-route ${r.action}`}>
                  <td>{r.index + 1}</td>
                  <td>
                    <code>{r.label || '(no host)'}</code>
                  </td>
                  <td>
                    {r.action}
                    {r.route_id && <span className="muted small"> · {r.route_id}</span>}
                    {r.error && <div className="small">{r.error}</div>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

// Brings an existing Traefik dynamic file (or a native import document) in: pasted or read from a
// file, previewed by a dry run that shows each route and every warning, then applied.
export function ImportDialog({ onImported }: { onImported: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [result, setResult] = useState<ImportOutcome | null>(null);

  const open = () => {
    setError('');
    setResult(null);
    dialog.current?.showModal();
  };
  const close = () => dialog.current?.close();

  const pick = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    if (file.size > maxDocumentBytes) {
      setError(`${file.name} is larger than 1 MiB, the most the gateway imports.`);
      return;
    }
    setError('');
    setResult(null);
    setText(await file.text());
  };

  const run = async (dryRun: boolean) => {
    setBusy(true);
    setError('');
    try {
      const r = await importGatewayConfig(text, dryRun);
      setResult(r);
      if (!dryRun && (r.created > 0 || r.updated > 0 || r.config === 'applied')) onImported();
    } catch (err) {
      setResult(null);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const blank = text.trim() === '';
  return (
    <>
      <button type="button" className="btn small" onClick={open}>
        Import…
      </button>
      <dialog ref={dialog} className="panel gateway-import" aria-label="Import gateway configuration">
        <div className="panel-head">
          <h2>Import configuration</h2>
          <button type="button" className="btn small" onClick={close}>
            Close
          </button>
        </div>
        <p className="muted small">
          Paste a Traefik dynamic configuration file, or a keldra import document, or read one from a file. A dry run
          shows what would change; nothing is written unless every route passes.
        </p>
        <label>
          File
          <input type="file" aria-label="Import file" accept=".yml,.yaml,text/yaml,text/plain" onChange={pick} />
        </label>
        <textarea
          aria-label="Import document"
          rows={14}
          spellCheck={false}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setResult(null);
          }}
        />
        {error && <ErrorBox error={error} />}
        {result && <Outcome result={result} />}
        <div className="row-actions">
          <button type="button" className="btn" disabled={busy || blank} onClick={() => void run(true)}>
            Dry run
          </button>
          <button type="button" className="btn primary" disabled={busy || blank} onClick={() => void run(false)}>
            Apply import
          </button>
        </div>
      </dialog>
    </>
  );
}
