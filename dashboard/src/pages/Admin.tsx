import { useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { ConfirmButton, ErrorBox, Notice, PageHeader, Spinner } from '../components/ui';
import {
  changeOwnPassword,
  createInvitation,
  deleteUser,
  errorText,
  listUsers,
  resetPassword,
  serverLog,
  setRole,
} from '../api';
import { useInterval, useLoad, useTitle } from '../lib/hooks';
import { useSession } from '../lib/session';
import type { Role, User } from '../api/types';

const pageSize = 20;

function OwnAccount() {
  const { user, signOut } = useSession();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setResult(null);
    if (next !== repeat) {
      setResult({ kind: 'warn', text: 'The two new passwords differ.' });
      return;
    }
    setBusy(true);
    try {
      const message = await changeOwnPassword(current, next);
      setResult({ kind: 'ok', text: message });
      setCurrent('');
      setNext('');
      setRepeat('');
    } catch (err) {
      setResult({ kind: 'warn', text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel" id="account">
      <h2>Your account</h2>
      <dl className="facts">
        <div className="fact">
          <dt>E-mail</dt>
          <dd>{user.email}</dd>
        </div>
        <div className="fact">
          <dt>Role</dt>
          <dd>{user.role === 'ADMIN' ? 'Administrator' : 'User'}</dd>
        </div>
      </dl>
      <form className="form narrow" onSubmit={submit}>
        <h3>Change your password</h3>
        {/* Lets password managers file the new password under the right account. */}
        <input type="email" autoComplete="username" value={user.email} readOnly hidden />
        <label>
          <span>Current password</span>
          <input type="password" autoComplete="current-password" required value={current} onChange={(e) => setCurrent(e.target.value)} />
        </label>
        <label>
          <span>New password</span>
          <input type="password" autoComplete="new-password" required minLength={8} value={next} onChange={(e) => setNext(e.target.value)} />
          <small className="muted">At least 8 characters, with a letter and a digit.</small>
        </label>
        <label>
          <span>Repeat the new password</span>
          <input type="password" autoComplete="new-password" required minLength={8} value={repeat} onChange={(e) => setRepeat(e.target.value)} />
        </label>
        {result && (
          <Notice kind={result.kind}>
            {result.text}{' '}
            {result.kind === 'ok' && (
              <button type="button" className="linklike" onClick={() => void signOut()}>
                Sign in again now
              </button>
            )}
          </Notice>
        )}
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? 'Saving…' : 'Change password'}
        </button>
      </form>
    </section>
  );
}

function ResetPassword({ user, onDone }: { user: User; onDone: (msg: string) => void }) {
  const [open, setOpen] = useState(false);
  const [pw, setPw] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!open) {
    return (
      <button type="button" className="btn small" onClick={() => setOpen(true)}>
        Reset password
      </button>
    );
  }
  return (
    <form
      className="inline-form"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setError(null);
        try {
          await resetPassword(user.id, pw);
          setOpen(false);
          setPw('');
          onDone(`New password set for ${user.email}.`);
        } catch (err) {
          setError(errorText(err));
        } finally {
          setBusy(false);
        }
      }}
    >
      <input
        type="password"
        autoComplete="new-password"
        placeholder="New password"
        aria-label={`New password for ${user.email}`}
        minLength={8}
        required
        value={pw}
        onChange={(e) => setPw(e.target.value)}
        autoFocus
      />
      <button type="submit" className="btn primary small" disabled={busy}>
        Set
      </button>
      <button type="button" className="btn ghost small" onClick={() => setOpen(false)}>
        Cancel
      </button>
      {error && <span className="form-error">{error}</span>}
    </form>
  );
}

function Users() {
  const { user: me } = useSession();
  const [offset, setOffset] = useState(0);
  const users = useLoad((signal) => listUsers(offset, pageSize, signal), [offset]);
  const [message, setMessage] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function act(fn: () => Promise<unknown>, ok: string) {
    setMessage(null);
    try {
      await fn();
      setMessage({ kind: 'ok', text: ok });
    } catch (e) {
      setMessage({ kind: 'warn', text: errorText(e) });
    }
    users.reload();
  }

  const total = users.data?.total ?? 0;
  const list = users.data?.users ?? [];
  return (
    <section className="panel" id="users">
      <h2>Users</h2>
      {message && <Notice kind={message.kind}>{message.text}</Notice>}
      {users.error && <ErrorBox error={users.error} onRetry={users.reload} />}
      {!users.data && !users.error && <Spinner />}
      {users.data && (
        <div className="table-wrap">
          <table className="data users">
            <thead>
              <tr>
                <th>E-mail</th>
                <th>Role</th>
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {list.map((u) => {
                const self = u.id === me.id;
                return (
                  <tr key={u.id}>
                    <td>
                      {u.email} {self && <span className="badge">you</span>}
                    </td>
                    <td>
                      <select
                        value={u.role}
                        disabled={self}
                        title={self ? 'You cannot change your own role' : undefined}
                        aria-label={`Role of ${u.email}`}
                        onChange={(e) => {
                          const role = e.target.value as Role;
                          void act(
                            () => setRole(u.id, role),
                            `${u.email} is now ${role === 'ADMIN' ? 'an administrator' : 'a user'}.`,
                          );
                        }}
                      >
                        <option value="USER">User</option>
                        <option value="ADMIN">Administrator</option>
                      </select>
                    </td>
                    <td className="row-actions">
                      <ResetPassword user={u} onDone={(text) => setMessage({ kind: 'ok', text })} />
                      {!self && (
                        <ConfirmButton
                          confirmLabel={`Delete ${u.email}`}
                          onConfirm={() => act(() => deleteUser(u.id), `Deleted ${u.email}.`)}
                        >
                          Delete
                        </ConfirmButton>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {total > pageSize && (
        <div className="pager">
          <button type="button" className="btn small" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - pageSize))}>
            Previous
          </button>
          <span className="muted small">
            {offset + 1}–{Math.min(offset + pageSize, total)} of {total}
          </span>
          <button type="button" className="btn small" disabled={offset + pageSize >= total} onClick={() => setOffset(offset + pageSize)}>
            Next
          </button>
        </div>
      )}
    </section>
  );
}

function CopyField({ value }: { value: string }) {
  const [copied, setCopied] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  return (
    <div className="copy-field">
      <input ref={input} readOnly value={value} onFocus={(e) => e.target.select()} aria-label="Invitation link" />
      <button
        type="button"
        className="btn small"
        onClick={async () => {
          try {
            await navigator.clipboard.writeText(value);
          } catch {
            // Without clipboard access (plain HTTP on another host) the text is selected for copying by hand.
            input.current?.select();
            document.execCommand?.('copy');
          }
          setCopied(true);
          setTimeout(() => setCopied(false), 2000);
        }}
      >
        {copied ? 'Copied' : 'Copy'}
      </button>
    </div>
  );
}

function Invitations() {
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [made, setMade] = useState<{ email: string; link: string }[]>([]);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const link = await createInvitation(email.trim());
      setMade((m) => [{ email: email.trim().toLowerCase(), link }, ...m]);
      setEmail('');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel" id="invitations">
      <h2>Invitations</h2>
      <p className="muted small">
        Invite someone by e-mail address and send them the link. The link works once, does not expire, and only on
        this server.
      </p>
      <form className="inline-form" onSubmit={submit}>
        <input
          type="email"
          required
          placeholder="name@example.com"
          aria-label="E-mail address to invite"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? 'Creating…' : 'Create invitation'}
        </button>
      </form>
      {error && <ErrorBox error={error} />}
      {made.map((m) => (
        <div key={m.link} className="invite">
          <span className="small">
            Link for <strong>{m.email}</strong>
          </span>
          <CopyField value={m.link} />
        </div>
      ))}
    </section>
  );
}

type Level = 'all' | 'warn' | 'error';
const errorWord = /\b(error|err|fatal|critical|crit)\b/i;
const warnWord = /\b(warn|warning)\b/i;

function lineLevel(line: string): 'error' | 'warn' | '' {
  if (errorWord.test(line)) return 'error';
  if (warnWord.test(line)) return 'warn';
  return '';
}

function Logs() {
  const logs = useLoad(serverLog, []);
  const [follow, setFollow] = useState(true);
  const [filter, setFilter] = useState('');
  const [level, setLevel] = useState<Level>('all');
  const box = useRef<HTMLPreElement>(null);
  useInterval(logs.reload, follow ? 5000 : null);

  const lines = useMemo(() => {
    const all = logs.data?.logs ? logs.data.logs.split('\n') : [];
    const q = filter.trim().toLowerCase();
    return all
      .map((text) => ({ text, level: lineLevel(text) }))
      .filter(
        (l) =>
          (!q || l.text.toLowerCase().includes(q)) &&
          (level === 'all' || l.level === 'error' || (level === 'warn' && l.level === 'warn')),
      );
  }, [logs.data, filter, level]);

  // Keep the newest line in view while following, unless the reader scrolled up.
  useEffect(() => {
    const el = box.current;
    if (el && follow) el.scrollTop = el.scrollHeight;
  }, [lines, follow]);

  return (
    <section className="panel" id="logs">
      <div className="panel-head">
        <h2>Server log</h2>
        <span className="muted small">{logs.data ? `${logs.data.lines} lines held` : ''}</span>
      </div>
      <div className="log-controls">
        <input type="search" placeholder="Filter" aria-label="Filter log lines" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <select value={level} onChange={(e) => setLevel(e.target.value as Level)} aria-label="Level">
          <option value="all">All levels</option>
          <option value="warn">Warnings and errors</option>
          <option value="error">Errors</option>
        </select>
        <label className="check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} /> Follow
        </label>
        <button type="button" className="btn small" onClick={logs.reload}>
          Refresh
        </button>
      </div>
      {logs.error && <ErrorBox error={logs.error} onRetry={logs.reload} />}
      {!logs.data && !logs.error && <Spinner />}
      {logs.data && (
        <pre className="log-view" ref={box} tabIndex={0} aria-label="Server log">
          {lines.length === 0 ? (
            <span className="muted">{logs.data.lines === 0 ? 'The log is empty.' : 'No line matches.'}</span>
          ) : (
            lines.map((l, i) => (
              <div key={i} className={`log-line ${l.level}`}>
                {l.text}
              </div>
            ))
          )}
        </pre>
      )}
    </section>
  );
}

export function AdminPage() {
  const { isAdmin } = useSession();
  useTitle('Admin');
  return (
    <>
      <PageHeader
        title="Admin"
        actions={
          isAdmin && (
            <nav className="subnav" aria-label="Sections">
              <a href="#account">Account</a>
              <a href="#users">Users</a>
              <a href="#invitations">Invitations</a>
              <a href="#logs">Log</a>
            </nav>
          )
        }
      />
      <OwnAccount />
      {isAdmin ? (
        <>
          <Users />
          <Invitations />
          <Logs />
        </>
      ) : (
        <Notice>User administration, invitations and the server log are for administrators.</Notice>
      )}
    </>
  );
}
