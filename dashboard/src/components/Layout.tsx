import { useEffect, useState, type ReactNode } from 'react';
import { useInterval, useStreamState } from '../lib/hooks';
import { useLocation } from '../lib/router';
import { useSession } from '../lib/session';
import { setTheme, useTheme } from '../lib/theme';
import { serverHealth } from '../api';
import { Logo } from './Logo';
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

const nav = [
  { to: '/', label: 'Overview', match: (p: string) => p === '/' },
  { to: '/machines', label: 'Machines', match: (p: string) => p.startsWith('/machines') },
  { to: '/gateway', label: 'Gateway', match: (p: string) => p.startsWith('/gateway') },
  { to: '/admin', label: 'Admin', match: (p: string) => p.startsWith('/admin') },
];

export function Layout({ children }: { children: ReactNode }) {
  const { user, signOut } = useSession();
  const { path } = useLocation();
  return (
    <div className="app">
      <header className="topbar">
        <Link to="/" className="brand">
          <Logo />
          <span>Corvane</span>
        </Link>
        <nav className="mainnav" aria-label="Main">
          {nav.map((n) => (
            <Link key={n.to} to={n.to} className={n.match(path) ? 'active' : undefined}>
              {n.label}
            </Link>
          ))}
        </nav>
        <div className="topbar-right">
          <ConnectionIndicator />
          <ThemeToggle />
          <div className="user-chip" title={`${user.email} (${user.role === 'ADMIN' ? 'administrator' : 'user'})`}>
            <span className="user-email">{user.email}</span>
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
