import { useEffect, useState, type ReactNode } from 'react';
import { useInterval, useStreamState } from '../lib/hooks';
import { useLocation } from '../lib/router';
import { useSession } from '../lib/session';
import { setTheme, useTheme } from '../lib/theme';
import { serverHealth } from '../api';
import { Logo } from './Logo';
import { navActive, navEntries } from '../routes';
import { Link, StatusDot } from './ui';

const healthEveryMs = 20_000;

// Server reachability from the health endpoint, plus the page's live stream when it has one.
function ConnectionIndicator() {
  const [health, setHealth] = useState<{ ok: boolean; uptime?: string } | null>(null);
  const stream = useStreamState();

  const poll = () => {
    void serverHealth().then(setHealth, () => setHealth({ ok: false }));
  };
  useEffect(poll, []);
  useInterval(poll, healthEveryMs);
  // The stream notices a lost or regained server long before the next poll: ask again at once,
  // so that the indicator does not say "unreachable" while live figures arrive, or the reverse.
  const healthOk = health?.ok;
  useEffect(() => {
    if (stream === 'open' ? healthOk === false : stream !== 'none' && healthOk) poll();
  }, [stream, healthOk]);
  // Coming back from a sleeping laptop or a hidden tab: ask at once.
  useEffect(() => {
    const onVisible = () => document.visibilityState === 'visible' && poll();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', poll);
    return () => {
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', poll);
    };
  }, []);

  let state: 'ok' | 'warn' | 'down' | 'idle';
  let text: string;
  if (health === null) {
    state = 'idle';
    text = 'Checking…';
  } else if (!health.ok) {
    state = 'down';
    text = 'Server unreachable';
  } else if (stream === 'down') {
    state = 'warn';
    text = 'Live updates paused';
  } else if (stream === 'connecting') {
    state = 'warn';
    text = 'Connecting…';
  } else {
    state = 'ok';
    text = stream === 'open' ? 'Live' : 'Connected';
  }
  const title = health?.ok && health.uptime ? `${text} · server up ${health.uptime}` : text;
  return (
    <div className={`connection ${state}`} title={title} aria-live="polite">
      <StatusDot state={state} label={title} />
      <span className="connection-text">{text}</span>
    </div>
  );
}

function ThemeToggle() {
  const theme = useTheme();
  const next = theme === 'dark' ? 'light' : 'dark';
  return (
    <button
      type="button"
      className="icon-btn"
      onClick={() => setTheme(next)}
      aria-label={`Switch to the ${next} theme`}
      title={`Switch to the ${next} theme`}
    >
      {theme === 'dark' ? (
        <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
          <circle cx="12" cy="12" r="4.5" fill="currentColor" />
          <g stroke="currentColor" strokeWidth="2" strokeLinecap="round">
            <path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
          </g>
        </svg>
      ) : (
        <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
          <path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z" fill="currentColor" />
        </svg>
      )}
    </button>
  );
}

export function Layout({ children }: { children: ReactNode }) {
  const { user, isAdmin, signOut } = useSession();
  const { path } = useLocation();
  return (
    <div className="app">
      <header className="topbar">
        <Link to="/" className="brand">
          <Logo />
          <span>Corvane</span>
        </Link>
        <nav className="mainnav" aria-label="Main">
          {navEntries(isAdmin).map(({ to, entry }) => {
            const active = navActive(to, entry, path);
            return (
              <Link key={to} to={to} className={active ? 'active' : undefined} current={active}>
                {entry.label}
              </Link>
            );
          })}
        </nav>
        <div className="topbar-right">
          <ConnectionIndicator />
          <ThemeToggle />
          <div className="user-chip" title={`${user.email} (${user.role === 'ADMIN' ? 'administrator' : 'user'})`}>
            <Link to="/account" className={`user-link${path === '/account' ? ' active' : ''}`} current={path === '/account'} title="Your account: password, passkeys and sessions">
              <span className="user-email">{user.email}</span>
              <span className="user-account">Account</span>
            </Link>
            <button type="button" className="btn ghost small" onClick={() => void signOut()}>
              Sign out
            </button>
          </div>
        </div>
      </header>
      <main className="content">{children}</main>
    </div>
  );
}
