import { useEffect, useRef, useState } from 'react';
import {
  currentUser,
  errorText,
  googleStartUrl,
  googleStatus,
  pollDeviceSignIn,
  startDeviceSignIn,
  type DeviceSignIn,
  type GoogleStatus,
} from '../../api';
import { Notice } from '../../components/ui';
import type { User } from '../../api/types';

// The Google way in, shown only when the server offers it: the redirect to Google where this
// address allows it, and a code to enter on another device.
export function GoogleSignIn({
  next,
  error,
  onSignedIn,
}: {
  next: string;
  // What the server reported after a failed redirect ("google_error").
  error: string | null;
  onSignedIn: (u: User) => void;
}) {
  const [status, setStatus] = useState<GoogleStatus | null>(null);
  const [device, setDevice] = useState<DeviceSignIn | null>(null);
  const [problem, setProblem] = useState<string | null>(error);
  const [busy, setBusy] = useState(false);
  const timer = useRef<number | undefined>(undefined);

  useEffect(() => {
    let live = true;
    googleStatus().then(
      (s) => live && setStatus(s),
      () => live && setStatus(null),
    );
    return () => {
      live = false;
      window.clearTimeout(timer.current);
    };
  }, []);

  async function withCode() {
    setProblem(null);
    setBusy(true);
    try {
      const started = await startDeviceSignIn();
      setDevice(started);
      const poll = async () => {
        try {
          if ((await pollDeviceSignIn(started.session)) === 'ok') {
            setDevice(null);
            onSignedIn(await currentUser({ redirectOnSessionEnd: false }));
            return;
          }
          timer.current = window.setTimeout(poll, started.interval * 1000);
        } catch (e) {
          setDevice(null);
          setProblem(errorText(e));
        }
      };
      timer.current = window.setTimeout(poll, started.interval * 1000);
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  if (!status?.enabled && !problem) return null;
  return (
    <div className="google-signin">
      {problem && <Notice kind="warn">{problem}</Notice>}
      {status?.redirect && (
        <a className="btn block" href={googleStartUrl(next)}>
          Sign in with Google
        </a>
      )}
      {status?.device && !device && (
        <button type="button" className="btn block" disabled={busy} onClick={withCode}>
          {status.redirect ? 'Sign in with Google on another device' : 'Sign in with Google'}
        </button>
      )}
      {device && (
        <Notice>
          Open <a href={device.verification_url} target="_blank" rel="noreferrer">{device.verification_url}</a> and
          enter the code <strong className="google-code">{device.user_code}</strong>. This page continues by itself.
        </Notice>
      )}
    </div>
  );
}
