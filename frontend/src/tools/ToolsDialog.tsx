import "./tools.css";
import { useEffect, useMemo, useState } from "react";
import type { Connection } from "../lib/connection";
import { copyToClipboard, displayText, errorText, quoteIdentifier } from "../lib/helpers";
import type { QueryResult, Settings, StashEntry, TableRecord } from "../lib/records";
import type { OpenQueryOptions } from "../query/records";
import { callService } from "../lib/service";
import { cn, DialogButton, DialogFrame, EmptyText, ErrorBox, TextInput } from "../ui";

export type ToolKind = "users" | "search" | "stash";

export const stashPollMs = 5000;
/** Column lists load this many tables at once. */
export const searchWorkers = 3;

export interface ToolsDialogProps {
  kind: ToolKind;
  onClose: () => void;
  connection: Connection;
  schema: string;
  /** The schema's tables, searched by the search tool. */
  tables: TableRecord[];
  /** Opens SQL in a new query tab for review, in the "execute" mode when it changes data. */
  onOpenQuery: (sql: string, execute: boolean, options?: OpenQueryOptions) => void;
  /** Opens a table pinned. */
  onOpenTable: (name: string) => void;
}

const titles: Record<ToolKind, string> = { users: "User management", search: "Search tables and columns", stash: "Stash" };

const userQueries: Record<string, string> = {
  postgres: "SELECT rolname, rolsuper, rolcreaterole, rolcreatedb, rolcanlogin FROM pg_roles ORDER BY rolname",
  mysql: "SELECT User, Host, account_locked, password_expired FROM mysql.user ORDER BY User, Host",
  clickhouse: "SELECT name, storage, auth_type FROM system.users ORDER BY name",
};

export const noUserCatalog = "User catalogs are not available for this database";

export const stashEmpty = "No stashed changes.";
export const stashEmptyOff = "No stashed changes. Enable stash in Settings before updating or deleting rows.";

/** The role statement the users tool opens for review. */
export function roleSql(verb: "CREATE" | "DROP", name: string, engine: string): string {
  return `${verb} ROLE ${quoteIdentifier(name.trim(), engine)};`;
}

export interface SearchHit {
  table: string;
  columns: string[];
}

/** Tables whose name and column names contain the text (any case), with the columns that match. */
export function searchTables(tables: TableRecord[], columns: Record<string, string[]>, text: string): SearchHit[] {
  const needle = text.trim().toLowerCase();
  const hits: SearchHit[] = [];
  for (const { name } of tables) {
    const names = columns[name] ?? [];
    if (needle && !`${name} ${names.join(" ")}`.toLowerCase().includes(needle)) continue;
    hits.push({ table: name, columns: needle ? names.filter((column) => column.toLowerCase().includes(needle)) : names });
  }
  return hits;
}

const localTime = (text: string) => {
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? text : time.toLocaleString();
};

/** The stash, user management and the search of tables and columns. */
export function ToolsDialog(props: ToolsDialogProps) {
  const { kind, connection, schema, onClose } = props;
  const id = connection.id;
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [refresh, setRefresh] = useState(0);

  const [entries, setEntries] = useState<StashEntry[]>([]);
  // Whether the stash is on; unknown until the settings answer, when the hint to enable it shows.
  const [stashOn, setStashOn] = useState(false);
  const [chosen, setChosen] = useState("");
  const [users, setUsers] = useState<QueryResult>();
  const [roleName, setRoleName] = useState("");
  const [search, setSearch] = useState("");
  const [columns, setColumns] = useState<Record<string, string[]>>({});

  const tableNames = props.tables.map((table) => table.name).join("\n");

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setLoading(true);
    setError("");
    const fail = (err: unknown) => alive && setError(errorText(err));
    const done = () => alive && setLoading(false);

    if (kind === "stash") {
      callService<Settings>("settings").then(
        (settings) => alive && setStashOn(Boolean(settings?.stashEnabled)),
        () => undefined,
      );
      const poll = () => {
        timer = setTimeout(() => {
          callService<StashEntry[]>("stash", { id }).then(
            (list) => alive && setEntries([...(list ?? [])].reverse()),
            () => undefined,
          ).finally(() => alive && poll());
        }, stashPollMs);
      };
      callService<StashEntry[]>("stash", { id, schema })
        .then((list) => alive && setEntries([...(list ?? [])].reverse()), fail)
        .finally(() => {
          done();
          if (alive) poll();
        });
    } else if (kind === "users") {
      const sql = userQueries[connection.driver];
      setUsers(undefined);
      if (!sql) {
        setError(noUserCatalog);
        setLoading(false);
      } else {
        callService<QueryResult>("query", { id, schema, sql, page: 0, pageSize: 1000 })
          .then((result) => alive && setUsers(result), fail)
          .finally(done);
      }
    } else {
      const queue = tableNames ? tableNames.split("\n") : [];
      setColumns({});
      const worker = async () => {
        for (let table = queue.shift(); table !== undefined && alive; table = queue.shift()) {
          try {
            const list = (await callService<{ name: string }[]>("columns", { id, schema, table })) ?? [];
            if (alive) setColumns((held) => ({ ...held, [table]: list.map((column) => column.name) }));
          } catch (err) {
            fail(err);
          }
        }
      };
      void Promise.all(Array.from({ length: searchWorkers }, worker)).finally(done);
    }
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [kind, id, schema, connection.driver, tableNames, refresh]);

  const entry = entries.find((item) => item.id === chosen) ?? entries[0];
  const hits = useMemo(() => searchTables(props.tables, columns, search), [props.tables, columns, search]);

  async function copyStatements() {
    if (!entry) return;
    try {
      await copyToClipboard(entry.sql);
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function clearStash() {
    try {
      await callService("clearStash", { id });
      setEntries([]);
    } catch (err) {
      setError(errorText(err));
    }
  }

  function openQuery(sql: string, options?: OpenQueryOptions) {
    props.onOpenQuery(sql, true, options);
    onClose();
  }

  function body() {
    if (kind === "stash") {
      return (
        <>
          <p className="tool-hint">
            Review recovery SQL before running it. Restoring an update can overwrite newer changes, and a restore run with stash enabled is
            captured as well. Entries expire automatically.
          </p>
          {entry ? (
            <div className="panel-scroll stash-layout">
              <div className="stash-list" role="listbox" aria-label="Stash entries">
                {entries.map((item) => (
                  <button
                    key={item.id}
                    type="button"
                    role="option"
                    aria-selected={item === entry}
                    className={cn("stash-entry", item === entry && "active")}
                    onClick={() => setChosen(item.id)}
                  >
                    <span className="stash-time">{localTime(item.createdAt)}</span> · {item.rows} rows
                    <small>
                      {item.status} · expires <span className="stash-time">{localTime(item.expiresAt)}</span>
                    </small>
                  </button>
                ))}
              </div>
              <pre className="stash-sql" aria-label="Recovery SQL">
                {entry.sql}
              </pre>
            </div>
          ) : (
            <EmptyText className="panel-scroll">{stashOn ? stashEmpty : stashEmptyOff}</EmptyText>
          )}
          <div className="tool-actions">
            <DialogButton variant="outline" disabled={!entry} onClick={() => void copyStatements()}>
              Copy statements
            </DialogButton>
            <DialogButton disabled={entry?.status !== "committed"} onClick={() => entry && openQuery(entry.sql, { runWhole: true })}>
              Open recovery SQL
            </DialogButton>
            <DialogButton variant="destructive" disabled={entries.length === 0} onClick={() => void clearStash()}>
              Clear stash
            </DialogButton>
          </div>
        </>
      );
    }
    // An engine without user catalogs: its message alone, nothing to act on.
    if (kind === "users" && !userQueries[connection.driver]) return null;
    if (kind === "users") {
      const blank = roleName.trim() === "";
      return (
        <>
          <p className="tool-hint">Account names and privileges from the server. Changes open in a query tab for review and respect Edit mode.</p>
          <div className="panel-scroll scroll-region" tabIndex={0} role="region" aria-label="Users">
            {users ? (
              <table className="users-table">
                <thead>
                  <tr>
                    {users.columns.map((column) => (
                      <th key={column.name}>{column.name}</th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {users.rows.map((row, index) => (
                    <tr key={index}>
                      {row.map((value, column) => (
                        <td key={column}>{value === null ? "NULL" : displayText(value)}</td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : null}
          </div>
          <div className="role-row">
            <label htmlFor="role-name">Role name</label>
            <TextInput id="role-name" value={roleName} onChange={(e) => setRoleName(e.target.value)} />
            <DialogButton disabled={blank} onClick={() => openQuery(roleSql("CREATE", roleName, connection.driver))}>
              Create role SQL
            </DialogButton>
            <DialogButton variant="destructive" disabled={blank} onClick={() => openQuery(roleSql("DROP", roleName, connection.driver))}>
              Drop role SQL
            </DialogButton>
          </div>
        </>
      );
    }
    return (
      <>
        <TextInput
          className="tool-search"
          autoFocus
          aria-label="Search table and column names"
          placeholder="Search table and column names…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div className="panel-scroll search-results">
          {hits.length === 0 && !loading ? (
            <EmptyText>{search ? "No matching tables or columns." : "No tables in this schema."}</EmptyText>
          ) : null}
          {hits.map((hit) => (
            <button
              key={hit.table}
              type="button"
              className="search-result"
              onClick={() => {
                props.onOpenTable(hit.table);
                onClose();
              }}
            >
              {hit.table}
              {hit.columns.length ? <small>{hit.columns.join(" · ")}</small> : null}
            </button>
          ))}
        </div>
      </>
    );
  }

  return (
    <DialogFrame
      open
      onOpenChange={(open) => !open && onClose()}
      title={titles[kind]}
      description={`${connection.name} · ${schema}`}
      className="tools-dialog utility-panel"
    >
      <ErrorBox>{error}</ErrorBox>
      {body()}
      <div className="dialog-actions tool-footer">
        <span>{loading ? "Loading…" : ""}</span>
        <span className="spacer" />
        <DialogButton variant="ghost" disabled={loading} onClick={() => setRefresh((n) => n + 1)}>
          Refresh
        </DialogButton>
        <DialogButton variant="ghost" onClick={onClose}>
          Close
        </DialogButton>
      </div>
    </DialogFrame>
  );
}
