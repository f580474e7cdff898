import { Component, useState, type ReactNode } from 'react';
import { navigate } from '../lib/router';

export function Link({
  to,
  children,
  className,
  title,
  current,
}: {
  to: string;
  children: ReactNode;
  className?: string;
  title?: string;
  current?: boolean;
}) {
  return (
    <a
      href={to}
      className={className}
      title={title}
      aria-current={current ? 'page' : undefined}
      onClick={(e) => {
        if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}

export function Spinner({ label = 'Loading…' }: { label?: string }) {
  return (
    <div className="loading" role="status">
      <span className="spinner" aria-hidden="true" />
      {label}
    </div>
  );
}

export function ErrorBox({
  error,
  onRetry,
  onDismiss,
}: {
  error: string;
  onRetry?: () => void;
  onDismiss?: () => void;
}) {
  return (
    <div className="error-box" role="alert">
      <span>{error}</span>
      {onRetry && (
        <button type="button" className="btn small" onClick={onRetry}>
          Try again
        </button>
      )}
      {onDismiss && (
        <button type="button" className="btn small" onClick={onDismiss}>
          Dismiss
        </button>
      )}
    </div>
  );
}

// A page that throws while drawing shows what went wrong instead of leaving the window blank;
// the header stays usable, so the other pages can still be reached.
export class PageErrorBoundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };

  static getDerivedStateFromError(e: unknown) {
    return { error: e instanceof Error ? e.message : String(e) };
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <ErrorBox
        error={`This page failed to draw: ${this.state.error}`}
        onRetry={() => this.setState({ error: null })}
      />
    );
  }
}

export function Notice({ kind = 'info', children }: { kind?: 'info' | 'ok' | 'warn'; children: ReactNode }) {
  return <div className={`notice ${kind}`}>{children}</div>;
}

export function Empty({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="empty">
      <strong>{title}</strong>
      {children && <p>{children}</p>}
    </div>
  );
}

// A horizontal gauge whose colour turns as the value climbs.
export function Meter({ value, label }: { value: number | null | undefined; label: string }) {
  const v = typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.min(100, value)) : null;
  const level = v === null ? 'none' : v >= 90 ? 'crit' : v >= 75 ? 'warn' : 'ok';
  // A meter without a value is no meter to assistive technology: it says "unknown" instead.
  const aria =
    v === null
      ? { role: 'img', 'aria-label': `${label}: unknown` }
      : { role: 'meter', 'aria-label': label, 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': v };
  return (
    <div className={`meter ${level}`} {...aria}>
      <div className="meter-fill" style={{ width: `${v ?? 0}%` }} />
    </div>
  );
}

export function StatusDot({ state, label }: { state: 'ok' | 'warn' | 'down' | 'idle'; label: string }) {
  return (
    <span className={`status-dot ${state}`} title={label}>
      <span className="visually-hidden">{label}</span>
    </span>
  );
}

// A button that asks once more before doing something that cannot be undone.
export function ConfirmButton({
  onConfirm,
  children,
  confirmLabel = 'Confirm',
  className = 'btn danger small',
  disabled,
  title,
}: {
  onConfirm: () => void | Promise<void>;
  children: ReactNode;
  confirmLabel?: string;
  className?: string;
  disabled?: boolean;
  title?: string;
}) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!asking) {
    return (
      <button type="button" className={className} disabled={disabled} title={title} onClick={() => setAsking(true)}>
        {children}
      </button>
    );
  }
  return (
    <span className="confirm">
      <button
        type="button"
        className="btn danger small"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          try {
            await onConfirm();
          } finally {
            setBusy(false);
            setAsking(false);
          }
        }}
      >
        {busy ? 'Working…' : confirmLabel}
      </button>
      <button type="button" className="btn ghost small" disabled={busy} onClick={() => setAsking(false)}>
        Cancel
      </button>
    </span>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="page-header">
      <div>
        <h1>{title}</h1>
        {subtitle && <p className="subtitle">{subtitle}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </div>
  );
}
