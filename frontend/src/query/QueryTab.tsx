import { useEffect, useRef, useState } from "react";
import type { QueryResult } from "../lib/records";
import { errorText, isSqlEngine, randomUuid } from "../lib/helpers";
import { callService } from "../lib/service";
import { Button, ErrorBox } from "../ui";
import type { QueryTabRecord } from "./records";

export interface QueryTabProps {
  record: QueryTabRecord;
  active: boolean;
  /** Whether the tab's own connection may change data. */
  editable: boolean;
  /** Called after each finished run (not paging) for the history. */
  onHistory: (sql: string, duration: number, connectionName: string) => void;
}

/** One query tab: its text, a run against the tab's connection and the answer's size. */
export function QueryTab({ record, active, editable, onHistory }: QueryTabProps) {
  const [text, setText] = useState(record.sql);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [result, setResult] = useState<QueryResult>();
  const requestId = useRef("");
  const history = useRef(onHistory);
  history.current = onHistory;
  const engine = record.connection.driver;
  const canRun = text.trim() !== "" && !running && (!record.execute || editable);

  async function run() {
    if (!canRun) return;
    const sql = text.trim();
    if (record.execute && !window.confirm(`Execute this statement?\n\n${sql}`)) return;
    requestId.current = randomUuid();
    setRunning(true);
    setError("");
    setResult(undefined);
    try {
      const answer = await callService<QueryResult>("query", {
        id: record.connection.id,
        schema: record.schema,
        table: "",
        sql,
        page: 0,
        pageSize: 100,
        execute: record.execute,
        requestId: requestId.current,
      });
      setResult(answer);
      history.current(sql, answer?.duration ?? 0, record.connection.name);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRunning(false);
    }
  }
  const runRef = useRef(run);
  runRef.current = run;

  useEffect(() => {
    if (!active) return;
    const onRun = () => void runRef.current();
    window.addEventListener("tessary:run", onRun);
    return () => window.removeEventListener("tessary:run", onRun);
  }, [active]);

  useEffect(
    () => () => {
      if (requestId.current) void callService("cancel", { requestId: requestId.current }).catch(() => undefined);
    },
    [],
  );

  return (
    <section className="query-tab" hidden={!active} aria-label={record.label}>
      <textarea
        className="query-editor"
        aria-label={isSqlEngine(engine) ? "SQL editor" : engine === "mongodb" ? "MongoDB command" : "Redis command"}
        spellCheck={false}
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      <div className="query-toolbar">
        <span>
          {record.connection.name} · {record.schema}
        </span>
        <span className="spacer" />
        <Button size="sm" disabled={!canRun} onClick={() => void run()}>
          {isSqlEngine(engine) ? "Run query" : "Run command"}
        </Button>
      </div>
      <ErrorBox>{error}</ErrorBox>
      <div className="query-footer" role="status">
        {running ? "Running query" : result ? `${result.rows.length} rows` : "No results"}
      </div>
    </section>
  );
}
