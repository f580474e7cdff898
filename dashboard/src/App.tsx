import { useCallback, useEffect, useMemo, useState } from 'react';
import { Layout } from './components/Layout';
import { Logo } from './components/Logo';
import { ErrorBox, Link, PageErrorBoundary, Spinner } from './components/ui';
import { ApiError, currentUser, errorText, setSessionEndedHandler, signOut as endSession } from './api';
import { hostList } from './lib/hosts';
import { matchPath, navigate, useLocation } from './lib/router';
import { SessionContext, type Session } from './lib/session';
import type { User } from './api/types';
import { AdminPage } from './pages/admin/AdminPage';
import { ApplicationPage } from './pages/applications/ApplicationPage';
import { ApplicationsPage } from './pages/applications/ApplicationsPage';
import { AuthPage } from './pages/Auth';
import { GatewayPage } from './pages/gateway/GatewayPage';
import { MachinesPage } from './pages/machines/MachinesPage';
import { NetBirdPage } from './pages/netbird/NetBirdPage';
import { NotAvailablePage } from './pages/NotAvailable';
import { OverviewPage } from './pages/Overview';
import { SetupPage } from './pages/setup/SetupPage';
import { StatsPage } from './pages/machines/StatsPage';

// Pages of the dashboard that later releases fill in; their paths already exist.
const comingLater: { pattern: string; title: string }[] = [
  { pattern: '/nodes/:hostId', title: 'Node' },
];

function signInPath(): string {
  const here = window.location.pathname + window.location.search;
  // Several requests can find the session gone at once; the first one chose where to return to.
  if (window.location.pathname === '/auth') return here;
  return here === '/' ? '/auth' : `/auth?next=${encodeURIComponent(here)}`;
}

function Routes({ path }: { path: string }) {
  if (path === '/') return <OverviewPage />;
  if (path === '/machines') return <MachinesPage />;
  const stats = matchPath('/machines/:id/stats', path);
  if (stats) return <StatsPage key={stats.id} id={stats.id} />;
  if (path === '/admin') return <AdminPage />;
  if (path === '/netbird') return <NetBirdPage />;
  if (path === '/gateway') return <GatewayPage />;
  const containers = matchPath('/machines/:id/containers', path);
  if (containers) return <ApplicationsPage key={containers.id} hostId={Number(containers.id) || 0} />;
  const app = matchPath('/applications/:hostId/:project', path);
  if (app) return <ApplicationPage key={path} hostId={Number(app.hostId) || 0} project={app.project} />;
  for (const c of comingLater) {
    if (matchPath(c.pattern, path)) return <NotAvailablePage title={c.title} />;
  }
  return (
    <div className="center-page">
      <h1>Page not found</h1>
      <p>
        There is no page at <code>{path}</code>. <Link to="/">Back to the overview</Link>
      </p>
    </div>
  );
}

function Splash({ children }: { children: React.ReactNode }) {
  return (
    <div className="splash">
      <Logo size={48} />
      {children}
    </div>
  );
}

export function App() {
  const { path } = useLocation();
  const [user, setUser] = useState<User | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const isPublic = path === '/auth' || path === '/setup';

  useEffect(() => {
    setSessionEndedHandler(() => {
      hostList.clear();
      setUser(null);
      navigate(signInPath(), { replace: true });
    });
  }, []);

  useEffect(() => {
    if (isPublic || user) return;
    let live = true;
    setError(null);
    currentUser().then(
      (u) => live && setUser(u),
      (e) => {
        // A 401 has already sent the page to the sign-in form.
        if (live && !(e instanceof ApiError && e.status === 401)) setError(`Could not load your account: ${errorText(e)}`);
      },
    );
    return () => {
      live = false;
    };
  }, [isPublic, user, attempt]);

  const signOut = useCallback(async () => {
    await endSession();
    hostList.clear();
    setUser(null);
    navigate('/auth', { replace: true });
  }, []);

  const session = useMemo<Session | null>(
    () => (user ? { user, isAdmin: user.role === 'ADMIN', signOut } : null),
    [user, signOut],
  );

  if (path === '/auth') return <AuthPage onSignedIn={setUser} />;
  if (path === '/setup') return <SetupPage />;
  if (!session) {
    return (
      <Splash>
        {error ? <ErrorBox error={error} onRetry={() => setAttempt((a) => a + 1)} /> : <Spinner label="Signing in…" />}
      </Splash>
    );
  }
  return (
    <SessionContext.Provider value={session}>
      <Layout>
        <PageErrorBoundary key={path}>
          <Routes path={path} />
        </PageErrorBoundary>
      </Layout>
    </SessionContext.Provider>
  );
}
