import "./export.css";
import { LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { boundMethods } from "../bridge/globals";
import type { Connection } from "../lib/connection";
import { errorText, isDesktopShell } from "../lib/helpers";
import { callService } from "../lib/service";
import { DialogActions, DialogButton, DialogFrame, TextInput } from "../ui";
import {
  applySettings,
  backupEngines,
  backupPayload,
  defaultForm,
  mebibytes,
  normalizeEndpoint,
  retainsArchive,
  running as jobRunning,
  s3Ready,
  stateLabel,
  type Authentication,
  type BackupForm,
  type BackupJob,
  type BackupSettings,
  type Destination,
} from "./backup";

export interface BackupDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  connection: Connection;
}

export const backupPollMs = 300;

const engineHints: Record<string, string> = {
  mysql: "Includes routines, events and triggers. A read lock keeps the backup consistent and can delay writes until it finishes.",
  postgres: "Requires pg_dump compatible with the server. Includes the selected database; server-wide roles and other databases are separate.",
  sqlite: "Creates a consistent VACUUM INTO snapshot. Gunzip the archive to get a usable database file.",
  duckdb: "Uses EXPORT DATABASE. The archive contains the schema script and Parquet data for IMPORT DATABASE.",
};

/** A complete backup of the open connection's database to a local gzip file, optionally uploaded to S3. */
export function BackupDialog({ open, onOpenChange, connection }: BackupDialogProps) {
  const [form, setForm] = useState<BackupForm>(defaultForm);
  const [destination, setDestination] = useState<Destination>("local");
  const [auth, setAuth] = useState<Authentication>("profile");
  const [stored, setStored] = useState<BackupSettings>();
  const [remember, setRemember] = useState(true);
  const [job, setJob] = useState<BackupJob>();
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const jobId = useRef("");
  jobId.current = job?.id ?? "";
  const statusBox = useRef<HTMLDivElement>(null);
  // A started job's status comes into sight, also below the fields of a small window.
  useEffect(() => {
    if (job?.id) statusBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [job?.id]);

  function apply(settings: BackupSettings) {
    const applied = applySettings(settings);
    setStored(settings);
    setForm(applied.form);
    setDestination(applied.destination);
    setAuth(applied.auth);
  }

  useEffect(() => {
    if (!open) return;
    let live = true;
    setLoading(true);
    callService<BackupSettings>("backupSettings", { id: connection.id }).then(
      (settings) => live && apply(settings ?? {}),
      (err: unknown) => live && setError(errorText(err)),
    ).finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [open, connection.id]);

  // A running job is followed every 300 ms until it leaves "backing-up" and "uploading".
  const polledId = jobRunning(job) ? job!.id : "";
  useEffect(() => {
    if (!polledId) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout>;
    const poll = () => {
      timer = setTimeout(() => {
        callService<BackupJob>("backupStatus", { requestId: polledId }).then(
          (answer) => {
            if (!live) return;
            if (answer?.id === jobId.current) setJob(answer);
            if (jobRunning(answer)) poll();
          },
          (err: unknown) => {
            if (!live) return;
            setError(errorText(err));
            poll();
          },
        );
      }, backupPollMs);
    };
    poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [polledId]);

  const supported = stored ? Boolean(stored.supported) : backupEngines.includes(connection.driver);
  const ready = s3Ready(form, auth, stored);
  const destinationReady = destination === "local" || ready;
  const active = jobRunning(job);
  const locked = busy || active;
  const disabled = locked || loading;
  const retained = retainsArchive(job);

  async function step(work: () => Promise<void>) {
    setBusy(true);
    setError("");
    setNotice("");
    try {
      await work();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  const saveDestination = () =>
    step(async () => {
      apply(await callService<BackupSettings>("saveBackupSettings", backupPayload(connection.id, form, destination, auth)));
      setNotice("Saved for future backups of this connection on this device.");
    });

  const backUp = (retry: boolean) =>
    step(async () => {
      const payload = backupPayload(connection.id, form, retry ? "s3" : destination, auth);
      if (remember) apply(await callService<BackupSettings>("saveBackupSettings", payload));
      const started = retry
        ? await callService<BackupJob>("retryBackup", { ...payload, requestId: job?.id ?? "" })
        : await callService<BackupJob>("startBackup", payload);
      setJob(started);
      setForm((current) => ({ ...current, secretKey: "", sessionToken: "" }));
    });

  const forget = () =>
    step(async () => {
      await callService("forgetBackupSettings", { id: connection.id });
      apply({
        ...defaultForm,
        localOnly: false,
        saved: false,
        savedCredentials: false,
        supported: stored?.supported,
        defaultDirectory: stored?.defaultDirectory ?? "",
      });
      setNotice("Saved destination and credentials removed.");
    });

  async function chooseFolder() {
    try {
      const chosen = await boundMethods()?.PickFile("directory");
      if (typeof chosen === "string" && chosen) setForm((current) => ({ ...current, directory: chosen }));
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function cancel() {
    if (!job) return;
    try {
      await callService("cancelBackup", { requestId: job.id });
    } catch (err) {
      setError(errorText(err));
    }
  }

  const field = (key: keyof BackupForm, label: string, placeholder = "", type = "text") => (
    <label className="backup-field">
      <span>{label}</span>
      <TextInput
        type={type}
        value={form[key]}
        placeholder={placeholder}
        autoComplete="off"
        disabled={disabled}
        onChange={(event) => {
          const value = event.target.value;
          setForm((current) => ({ ...current, [key]: value }));
        }}
      />
    </label>
  );

  const shell = isDesktopShell() && Boolean(boundMethods()?.PickFile);
  const uploadLabel = job?.state === "complete" ? "Upload again" : job?.state === "saved" ? "Upload to S3" : "Retry upload";
  const shownError = error || job?.error || "";

  return (
    <DialogFrame
      open={open}
      onOpenChange={(next) => {
        if (!next && locked) return;
        onOpenChange(next);
      }}
      title="Back up database"
      description={`${connection.name} · Complete database backup`}
      className="utility-panel backup-dialog"
      closeButton={!locked}
    >
      <div className="panel-scroll">
        <p className="backup-hint">
          Create one local gzip archive. Optionally upload it to S3 after the file is complete. The local file always remains on disk, including when
          an upload fails.
        </p>
        {supported ? (
          <>
            {engineHints[connection.driver] ? <p className="backup-hint">{engineHints[connection.driver]}</p> : null}
            <div className="backup-grid">
              <label className="backup-field">
                <span>Destination</span>
                <select value={destination} disabled={disabled} onChange={(event) => setDestination(event.target.value as Destination)}>
                  <option value="local">Local file only</option>
                  <option value="s3">Local file and S3 upload</option>
                </select>
              </label>
              <label className="backup-field">
                <span>Local backup folder</span>
                <span className="backup-field-row">
                  <TextInput
                    value={form.directory}
                    placeholder={stored ? (stored.defaultDirectory ?? "") : "Application data / backups"}
                    autoComplete="off"
                    disabled={disabled}
                    onChange={(event) => {
                      const value = event.target.value;
                      setForm((current) => ({ ...current, directory: value }));
                    }}
                  />
                  {shell ? (
                    <DialogButton variant="outline" disabled={disabled} onClick={() => void chooseFolder()}>
                      Choose…
                    </DialogButton>
                  ) : null}
                </span>
              </label>
              {destination === "s3" ? (
                <>
                  {field("bucket", "S3 bucket", "my-backups")}
                  {field("region", "AWS region", "us-east-1")}
                  {field("prefix", "Object prefix", "tessary")}
                  {field("endpoint", "S3-compatible endpoint (optional)", "https://s3.example.com")}
                  <label className="backup-field">
                    <span>Authentication</span>
                    <select value={auth} disabled={disabled} onChange={(event) => setAuth(event.target.value as Authentication)}>
                      {stored?.savedCredentials ? <option value="saved">Saved access keys</option> : null}
                      <option value="profile">AWS profile / default credentials</option>
                      <option value="keys">Enter access keys</option>
                    </select>
                  </label>
                  {auth === "keys" ? (
                    <>
                      {field("accessKey", "Access key ID")}
                      {field("secretKey", "Secret access key", "", "password")}
                      {field("sessionToken", "Session token (optional)", "", "password")}
                    </>
                  ) : null}
                  {auth === "profile" ? field("profile", "AWS profile (optional)", "Default AWS credentials") : null}
                </>
              ) : null}
            </div>
            {destination === "s3" && auth === "saved" ? (
              <p className="backup-hint">
                Using access keys from your OS keychain.
                {normalizeEndpoint(form.endpoint) !== normalizeEndpoint(stored?.endpoint ?? "")
                  ? " The endpoint changed; enter credentials for this endpoint."
                  : ""}
              </p>
            ) : null}
            <label className="backup-check">
              <input type="checkbox" checked={remember} disabled={disabled} onChange={(event) => setRemember(event.target.checked)} />
              Remember destination and credentials on this device
            </label>
            <div className="backup-buttons">
              <DialogButton variant="outline" disabled={disabled || !destinationReady} onClick={() => void saveDestination()}>
                Save destination
              </DialogButton>
              {stored?.saved ? (
                <DialogButton variant="outline" disabled={disabled} onClick={() => void forget()}>
                  Forget saved destination
                </DialogButton>
              ) : null}
            </div>
          </>
        ) : (
          <p className="error-box" role="alert">
            Complete backups are currently available for PostgreSQL, MySQL, SQLite and DuckDB.
          </p>
        )}
        {loading ? <p className="backup-hint">Loading saved destination…</p> : null}
        {notice ? <p className="backup-notice">{notice}</p> : null}
        {shownError ? (
          <p className="error-box" role="alert">
            {shownError}
          </p>
        ) : null}
        {job ? (
          <div className="backup-status" role="status" ref={statusBox}>
            <strong className="backup-status-state">
              {active ? <LoaderCircle className="animate-spin" size={14} aria-label="Working" role="img" /> : null}
              {stateLabel(job.state)}
            </strong>
            {/* A backup that ended without its archive (cancelled or failed) left no file to name. */}
            {job.state === "backing-up" || job.bytes > 0 ? <span className="backup-status-path">{job.path}</span> : null}
            {job.state === "backing-up" ? <span className="backup-status-size backup-written">{mebibytes(job.written ?? 0)} MiB written</span> : null}
            {job.bytes > 0 ? (
              <span className="backup-status-size">
                {mebibytes(job.bytes)} MiB{job.bucket ? ` · s3://${job.bucket}/${job.objectKey}` : ""}
              </span>
            ) : null}
            {job.state === "uploading" ? (
              <div className="backup-progress" role="progressbar" aria-valuemin={0} aria-valuemax={Math.max(job.bytes, 1)} aria-valuenow={job.uploaded}>
                <span style={{ width: `${Math.min(100, (job.uploaded / Math.max(job.bytes, 1)) * 100)}%` }} />
              </div>
            ) : null}
            {retained && destination === "local" ? <span className="backup-hint">Choose the S3 destination above to upload this archive.</span> : null}
          </div>
        ) : null}
      </div>
      <DialogActions>
        {locked ? (
          <DialogButton variant="outline" disabled={busy} onClick={() => void cancel()}>
            Cancel backup
          </DialogButton>
        ) : (
          <DialogButton variant="outline" onClick={() => onOpenChange(false)}>
            Close
          </DialogButton>
        )}
        <span className="spacer" />
        {retained && destination === "s3" ? (
          <DialogButton variant="outline" disabled={disabled || !ready} onClick={() => void backUp(true)}>
            {uploadLabel}
          </DialogButton>
        ) : null}
        <DialogButton className="primary-action" disabled={disabled || !supported || !destinationReady} onClick={() => void backUp(false)}>
          {destination === "s3" ? "Back up & upload" : "Back up"}
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}
