import { useEffect, useState, type FormEvent } from 'react';
import { Logo } from '../components/Logo';
import { Notice, Spinner } from '../components/ui';
import { ApiError, errorText, register, setupNeeded, signIn, validateInvitation } from '../api';
import { useTitle } from '../lib/hooks';
import { navigate, useLocation } from '../lib/router';
import type { User } from '../api/types';
import { GoogleSignIn } from './auth/GoogleSignIn';
import { PasskeySignIn } from './auth/PasskeySignIn';

type Mode = 'login' | 'first' | 'invite';

const passwordHint = 'At least 8 characters, with a letter and a digit.';

// Only paths of this dashboard may follow a sign-in, never another site.
function safeNext(next: string | null): string {
  return next && next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/auth') ? next : '/';
}

function explain(e: unknown): string {
  if (!(e instanceof ApiError)) return errorText(e);
  switch (e.code) {
    case 'validation_error':
      return 'Enter a valid e-mail address and a password of at least 8 characters.';
    case 'invitation_email_mismatch':
      return 'Use the e-mail address the invitation was made for.';
    default:
      if (e.status === 429) return 'Too many attempts. Wait a minute, then try again.';
      return e.message;
  }
}

export function AuthPage({ onSignedIn }: { onSignedIn: (u: User) => void }) {
  const { search } = useLocation();
  const invite = search.get('invite') ?? '';
  const next = safeNext(search.get('next'));

  const [mode, setMode] = useState<Mode | null>(null);
  const [probeFailed, setProbeFailed] = useState(false);
  const [inviteError, setInviteError] = useState<string | null>(null);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setError(null);
    if (invite) {
      validateInvitation(invite).then(
        (invited) => {
          if (!live) return;
          setEmail(invited);
          setMode('invite');
        },
        (e) => {
          if (!live) return;
          setInviteError(explain(e));
          setMode('login');
        },
      );
    } else {
      // Until the first account exists the server says that setup is needed; that account is
      // registered here. Without an answer, the form offers both ways.
      // A fresh installation is set up by the wizard, which also writes the token secrets.
      setupNeeded().then(
        (needed) => {
          if (!live) return;
          if (needed) navigate('/setup', { replace: true });
          else setMode('login');
        },
        () => {
          if (!live) return;
          setProbeFailed(true);
          setMode('login');
        },
      );
    }
    return () => {
      live = false;
    };
  }, [invite]);

  const registering = mode === 'first' || mode === 'invite';
  useTitle(registering ? 'Create account' : 'Sign in');

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError(null);
    setInfo(null);
    if (registering && password !== confirm) {
      setError('The two passwords differ.');
      return;
    }
    setBusy(true);
    try {
      const user = registering
        ? await register(email, password, mode === 'invite' ? invite : undefined)
        : await signIn(email, password);
      onSignedIn(user);
      navigate(next, { replace: true });
    } catch (err) {
      if (err instanceof ApiError && err.code === 'registration_disabled') {
        setMode('login');
        setProbeFailed(false);
        setInfo('An account already exists. Sign in, or ask an administrator for an invitation.');
      } else {
        setError(explain(err));
      }
    } finally {
      setBusy(false);
    }
  }

  const title =
    mode === 'first' ? 'Create the administrator account' : mode === 'invite' ? 'Accept your invitation' : 'Sign in';

  return (
    <div className="auth-page">
      <div className="auth-card">
        <div className="auth-brand">
          <Logo size={44} />
          <span>Corvane</span>
        </div>
        {mode === null ? (
          <Spinner />
        ) : (
          <>
            <h1>{title}</h1>
            {mode === 'first' && (
              <p className="muted">No account exists yet. The first account administers this server.</p>
            )}
            {mode === 'invite' && (
              <p className="muted">
                You were invited as <strong>{email}</strong>. Choose a password to finish.
              </p>
            )}
            {search.get('joined') && mode === 'login' && (
              <Notice kind="ok">
                This server has joined its cluster: sign in with an account of that cluster.
              </Notice>
            )}
            {inviteError && <Notice kind="warn">{inviteError}</Notice>}
            {info && <Notice>{info}</Notice>}
            <form onSubmit={submit} className="form">
              <label>
                <span>E-mail</span>
                <input
                  type="email"
                  autoComplete={registering ? 'username' : 'email webauthn'}
                  required
                  value={email}
                  readOnly={mode === 'invite'}
                  onChange={(e) => setEmail(e.target.value)}
                  autoFocus={mode !== 'invite'}
                />
              </label>
              <label>
                <span>Password</span>
                <input
                  type="password"
                  autoComplete={registering ? 'new-password' : 'current-password'}
                  required
                  minLength={8}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  autoFocus={mode === 'invite'}
                />
                {registering && <small className="muted">{passwordHint}</small>}
              </label>
              {registering && (
                <label>
                  <span>Repeat the password</span>
                  <input
                    type="password"
                    autoComplete="new-password"
                    required
                    minLength={8}
                    value={confirm}
                    onChange={(e) => setConfirm(e.target.value)}
                  />
                </label>
              )}
              {error && (
                <div className="form-error" role="alert">
                  {error}
                </div>
              )}
              <button type="submit" className="btn primary block" disabled={busy}>
                {busy ? 'One moment…' : registering ? 'Create account' : 'Sign in'}
              </button>
            </form>
            {mode === 'login' && (
              <>
                <PasskeySignIn
                  onSignedIn={(user) => {
                    onSignedIn(user);
                    navigate(next, { replace: true });
                  }}
                />
                <GoogleSignIn
                  next={next}
                  error={search.get('google_error')}
                  onSignedIn={(u) => {
                    onSignedIn(u);
                    navigate(next, { replace: true });
                  }}
                />
              </>
            )}
            {mode === 'login' && probeFailed && (
              <p className="auth-switch">
                New server?{' '}
                <button type="button" className="linklike" onClick={() => setMode('first')}>
                  Create the first account
                </button>
              </p>
            )}
            {mode === 'first' && probeFailed && (
              <p className="auth-switch">
                <button type="button" className="linklike" onClick={() => setMode('login')}>
                  I already have an account
                </button>
              </p>
            )}
            {mode === 'login' && !probeFailed && (
              <p className="auth-switch muted">
                Forgot the password? An administrator can set a new one, or run{' '}
                <code>keldra reset-password</code> on the server.
              </p>
            )}
          </>
        )}
      </div>
    </div>
  );
}
