import { useCallback, useEffect, useMemo, useState } from 'react';
import { Layout } from './components/Layout';
import { Logo } from './components/Logo';
import { ErrorBox, Link, PageErrorBoundary, Spinner } from './components/ui';
import { ApiError, currentUser, errorText, setSessionEndedHandler, signOut as endSession } from './api';
import { hostList } from './lib/hosts';
import { navigate, useLocation } from './lib/router';
import { SessionContext, type Session } from './lib/session';
import type { User } from './api/types';
import { AuthPage } from './pages/Auth';
import { SetupPage } from './pages/setup/SetupPage';
import { findPage } from './routes';

function signInPath(): string {
  const here = window.location.pathname + window.location.search;
  // Several requests can find the session gone at once; the first one chose where to return to.
  if (window.location.pathname === '/auth') return here;
  return here === '/' ? '/auth' : `/auth?next=${encodeURIComponent(here)}`;
}

function Routes({ path }: { path: string }) {
  const page = findPage(path);
  if (page) return page;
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
