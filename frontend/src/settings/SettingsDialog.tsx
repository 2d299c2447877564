import "./settings.css";
import { useEffect, useState } from "react";
import { errorText } from "../lib/helpers";
import type { Settings } from "../lib/records";
import { callService } from "../lib/service";
import { DialogActions, DialogButton, DialogFrame } from "../ui";

export interface SettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Given while a connection is open: closes the settings and opens the stash tool. */
  onViewStash?: () => void;
}

interface AppInfo {
  version: string;
  build: string;
}

/** The stash keeps entries for a whole number of minutes from 1 to 1440; the service refuses anything else. */
export function validMinutes(minutes: number): boolean {
  return Number.isInteger(minutes) && minutes >= 1 && minutes <= 1440;
}

export const minutesRule = "Enter whole minutes from 1 to 1440.";

export function versionLine(info: AppInfo | undefined): string {
  return info ? `Tessary ${info.version} (build ${info.build})` : "Tessary — version unavailable";
}

/** The program's version and the stash settings. */
export function SettingsDialog({ open, onOpenChange, onViewStash }: SettingsDialogProps) {
  const [info, setInfo] = useState<AppInfo>();
  const [form, setForm] = useState<Settings>({ stashEnabled: false, stashMinutes: 15 });
  const [minutesText, setMinutesText] = useState("15");
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [load, setLoad] = useState(0);

  useEffect(() => {
    if (!open) return;
    let alive = true;
    callService<AppInfo>("appInfo").then(
      (answer) => alive && setInfo(answer),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    let alive = true;
    setBusy(true);
    setLoaded(false);
    setError("");
    callService<Settings>("settings")
      .then(
        (settings) => {
          if (!alive) return;
          setForm({ stashEnabled: Boolean(settings.stashEnabled), stashMinutes: settings.stashMinutes });
          setMinutesText(String(settings.stashMinutes));
          setLoaded(true);
        },
        (err: unknown) => alive && setError(errorText(err)),
      )
      .finally(() => alive && setBusy(false));
    return () => {
      alive = false;
    };
  }, [open, load]);

  const minutes = minutesText.trim() === "" ? Number.NaN : Number(minutesText);
  const controlsOff = busy || !loaded;
  // Said under the field once loaded, so a disabled Save has its reason in sight.
  const minutesWrong = loaded && !validMinutes(minutes);

  async function save() {
    setBusy(true);
    setError("");
    try {
      await callService("saveSettings", { stashEnabled: form.stashEnabled, stashMinutes: minutes });
      onOpenChange(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <DialogFrame
      open={open}
      onOpenChange={(next) => (next || !busy ? onOpenChange(next) : undefined)}
      title="Settings"
      description="Recovery for database edits made in this workspace."
      className="settings-panel utility-panel"
      closeButton={!busy}
      outsideCloses={!busy}
    >
      <div className="settings-version" aria-label="App version">
        {versionLine(info)}
      </div>
      <div className="panel-scroll">
        <section className="settings-section">
          <label className="settings-row">
            <span className="settings-text">
              <strong>Enable stash</strong>
              <small>Keep original rows before updates and deletes.</small>
            </span>
            <input
              type="checkbox"
              aria-label="Enable stash"
              checked={form.stashEnabled}
              disabled={controlsOff}
              onChange={(e) => setForm({ ...form, stashEnabled: e.target.checked })}
            />
          </label>
        </section>
        <section className="settings-section">
          <label className="settings-row">
            <span className="settings-text">
              <strong>Retention</strong>
              <small>Minutes to keep recovery data.</small>
            </span>
            <input
              type="number"
              className="settings-number"
              aria-label="Stash retention minutes"
              min={1}
              max={1440}
              step={1}
              aria-invalid={minutesWrong || undefined}
              aria-describedby={minutesWrong ? "stash-minutes-rule" : undefined}
              value={minutesText}
              disabled={controlsOff}
              onChange={(e) => setMinutesText(e.target.value)}
            />
          </label>
          {minutesWrong ? (
            <p className="settings-rule" id="stash-minutes-rule">
              {minutesRule}
            </p>
          ) : null}
        </section>
        {onViewStash ? (
          <DialogButton variant="ghost" className="view-stash-button" disabled={busy} onClick={onViewStash}>
            View stash
          </DialogButton>
        ) : null}
        <details className="settings-details">
          <summary>How recovery works</summary>
          <p>
            Stash keeps recovery statements in memory for this session only. It starts empty and clears when the app quits or stash is disabled. No
            recovery files are written.
          </p>
          <p>
            PostgreSQL, MySQL, SQLite and DuckDB support directly affected rows. Trigger and cascade changes are excluded. With stash enabled, manual
            SQL must use literal assignments and WHERE comparisons joined by AND, or INSERT with literal values; other writes are blocked. Recovery SQL
            runs with stash enabled and is captured again.
          </p>
        </details>
        {error ? (
          <div className="error-box" role="alert">
            {error}
          </div>
        ) : null}
        {error && !loaded ? (
          <DialogButton variant="ghost" disabled={busy} onClick={() => setLoad((n) => n + 1)}>
            Retry
          </DialogButton>
        ) : null}
      </div>
      <DialogActions>
        <DialogButton variant="ghost" disabled={busy} onClick={() => onOpenChange(false)}>
          Cancel
        </DialogButton>
        <span className="spacer" />
        <DialogButton disabled={busy || !loaded || !validMinutes(minutes)} onClick={() => void save()}>
          Save
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}
