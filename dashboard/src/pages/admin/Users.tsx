import { useState } from 'react';
import { deleteUser, listUsers, setRole } from '../../api';
import type { Role } from '../../api/types';
import { ConfirmButton, ErrorBox, Notice, Spinner } from '../../components/ui';
import { useLoad } from '../../lib/hooks';
import { useSession } from '../../lib/session';
import { ResetPassword } from './ResetPassword';
import { useActionMessage } from './useActionMessage';

const pageSize = 20;

export function Users() {
  const { user: me } = useSession();
  const [offset, setOffset] = useState(0);
  const users = useLoad((signal) => listUsers(offset, pageSize, signal), [offset]);
  const { message, setMessage, act } = useActionMessage(users.reload);

  const total = users.data?.total ?? 0;
  const list = users.data?.users ?? [];
  return (
    <section className="panel" id="users">
      <h2>Users</h2>
      {message && <Notice kind={message.kind}>{message.text}</Notice>}
      {users.error && <ErrorBox error={users.error} onRetry={users.reload} />}
      {!users.data && !users.error && <Spinner />}
      {users.data && (
        <div className="table-wrap" tabIndex={0}>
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
