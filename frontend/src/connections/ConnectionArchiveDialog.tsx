import { useEffect, useRef, useState, type ReactNode } from "react";
import { boundMethods } from "../bridge/globals";
import type { Connection } from "../lib/connection";
import { engineLabel, errorText } from "../lib/helpers";
import { callService } from "../lib/service";
import { DialogActions, DialogButton, DialogFrame, ErrorBox } from "../ui";
import "./connections.css";
import { exportable } from "./form";

export interface ConnectionArchiveDialogProps {
  mode: "import" | "export";
  onClose: () => void;
  connections: Connection[];
  /** After an import; the list of connections is loaded again. */
  onImported: () => Promise<void> | void;
}

interface ArchiveFile {
  name: string;
  data: string;
}

interface ArchivePreview {
  connections?: Connection[] | null;
  warnings?: string[] | null;
}

export const noConnectionsToImport = "The archive contains no connections to import.";

/** A failure of several lines (the warnings of an archive that imported nothing) as a list. */
function errorLines(error: string): ReactNode {
  const lines = error.split("\n").filter((line) => line.trim() !== "");
  if (lines.length < 2) return error;
  return (
    <ul className="archive-error-list">
      {lines.map((line, index) => (
        <li key={index}>{line}</li>
      ))}
    </ul>
  );
}

/** Cancel, a spacer, then the dialog's own button. */
function Actions({ busy, onCancel, children }: { busy: boolean; onCancel: () => void; children: ReactNode }) {
  return (
    <DialogActions>
      <DialogButton variant="ghost" disabled={busy} onClick={onCancel}>
        Cancel
      </DialogButton>
      <span className="spacer" />
      {children}
    </DialogActions>
  );
}

/** Export of saved connections to a password-protected archive, or import from one. */
export function ConnectionArchiveDialog({ mode, onClose, connections, onImported }: ConnectionArchiveDialogProps) {
  const choices = exportable(connections);
  const [password, setPassword] = useState("");
  const [file, setFile] = useState<ArchiveFile>();
  const [ids, setIds] = useState<Set<string>>(() => new Set(choices.map((connection) => connection.id)));
  const [includePasswords, setIncludePasswords] = useState(true);
  const [includeSSHPasswords, setIncludeSSHPasswords] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [imported, setImported] = useState<{ count: number; warnings: string[] }>();
  // An import shows nothing until a file is chosen or the choice fails.
  const [shown, setShown] = useState(mode === "export");

  async function chooseFile(first: boolean) {
    setError("");
    try {
      const answer = (await boundMethods()?.OpenConnectionArchive()) as ArchiveFile | null | undefined;
      if (!answer || typeof answer !== "object") {
        if (first) onClose();
        return;
      }
      setFile({ name: String(answer.name ?? ""), data: String(answer.data ?? "") });
      setPassword("");
    } catch (err) {
      setError(errorText(err));
    }
    setShown(true);
  }

  const asked = useRef(false);
  useEffect(() => {
    if (mode !== "import" || asked.current) return;
    asked.current = true;
    void chooseFile(true);
    // The first choice opens once, when the dialog does.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const canCommit = !busy && password !== "" && (mode === "export" ? ids.size > 0 : file !== undefined);

  async function exportArchive() {
    const data = await callService<string>("exportConnections", {
      ids: choices.filter((connection) => ids.has(connection.id)).map((connection) => connection.id),
      password,
      includePasswords,
      includeSSHPasswords,
    });
    const saved = await boundMethods()?.SaveConnectionArchive(data);
    // A cancelled save dialog keeps the dialog with its entries.
    if (saved === true) onClose();
  }

  async function importArchive() {
    if (!file) return;
    const preview = await callService<ArchivePreview>("importConnections", { data: file.data, password, commit: true });
    const list = preview?.connections ?? [];
    const warnings = preview?.warnings ?? [];
    if (list.length === 0) throw new Error(warnings.length > 0 ? warnings.join("\n") : noConnectionsToImport);
    await onImported();
    if (warnings.length > 0) setImported({ count: list.length, warnings });
    else onClose();
  }

  async function commit() {
    if (!canCommit) return;
    setBusy(true);
    setError("");
    try {
      await (mode === "export" ? exportArchive() : importArchive());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  if (!shown) return null;

  const close = (open: boolean) => {
    if (!open && !busy) onClose();
  };
  const frame = { open: true, onOpenChange: close, className: "small-dialog stacked-dialog archive-dialog", overlayClassName: "stacked-overlay", closeButton: !busy };

  if (imported) {
    return (
      <DialogFrame
        {...frame}
        title="Connections imported"
        description={`${imported.count} ${imported.count === 1 ? "connection" : "connections"} imported. Review these settings before connecting.`}
      >
        <ul className="archive-warnings">
          {imported.warnings.map((warning, index) => (
            <li key={index}>{warning}</li>
          ))}
        </ul>
        <DialogActions>
          <span className="spacer" />
          <DialogButton onClick={onClose}>Done</DialogButton>
        </DialogActions>
      </DialogFrame>
    );
  }

  if (mode === "import" && !file) {
    return (
      <DialogFrame {...frame} title="Import connections" description="Choose a TablePlus connection archive to import.">
        <ErrorBox>{error}</ErrorBox>
        <Actions busy={busy} onCancel={onClose}>
          <DialogButton onClick={() => void chooseFile(false)}>Choose file</DialogButton>
        </Actions>
      </DialogFrame>
    );
  }

  const description =
    mode === "export"
      ? "Create an encrypted TablePlus connection archive. Private-key files and key passphrases are never included."
      : "Enter the archive password to import your connections. Private SSH keys must be configured separately.";

  return (
    <DialogFrame {...frame} title={mode === "export" ? "Export connections" : "Import connections"} description={description}>
      <form
        className="archive-form"
        onSubmit={(event) => {
          event.preventDefault();
          void commit();
        }}
      >
        {mode === "import" && file ? (
          <div className="archive-file">
            <span className="archive-file-name" title={file.name}>
              {file.name}
            </span>
            <DialogButton variant="ghost" disabled={busy} onClick={() => void chooseFile(false)}>
              Choose another file
            </DialogButton>
          </div>
        ) : null}
        <label className="archive-field">
          <span>Archive password</span>
          <input
            type="password"
            className="archive-password"
            autoFocus
            autoComplete={mode === "export" ? "new-password" : "off"}
            disabled={busy}
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
        </label>
        {mode === "export" ? (
          <>
            <fieldset className="archive-box archive-connections" disabled={busy}>
              <legend>Connections</legend>
              {choices.map((connection) => (
                <label key={connection.id} className="archive-option">
                  <input
                    type="checkbox"
                    checked={ids.has(connection.id)}
                    onChange={(event) =>
                      setIds((chosen) => {
                        const next = new Set(chosen);
                        if (event.target.checked) next.add(connection.id);
                        else next.delete(connection.id);
                        return next;
                      })
                    }
                  />
                  <span>
                    <span className="archive-option-name">{connection.name}</span>
                    <span className="archive-option-engine">{engineLabel(connection.driver)}</span>
                  </span>
                </label>
              ))}
            </fieldset>
            <fieldset className="archive-box archive-includes" disabled={busy}>
              <legend>Include passwords</legend>
              <label className="archive-option">
                <input type="checkbox" checked={includePasswords} onChange={(event) => setIncludePasswords(event.target.checked)} />
                <span>Include database passwords</span>
              </label>
              <label className="archive-option">
                <input type="checkbox" checked={includeSSHPasswords} onChange={(event) => setIncludeSSHPasswords(event.target.checked)} />
                <span>Include SSH passwords</span>
              </label>
            </fieldset>
          </>
        ) : null}
        <ErrorBox>{errorLines(error)}</ErrorBox>
        <Actions busy={busy} onCancel={onClose}>
          <DialogButton type="submit" disabled={!canCommit}>
            {busy ? "Working…" : mode === "export" ? "Export archive" : "Import connections"}
          </DialogButton>
        </Actions>
      </form>
    </DialogFrame>
  );
}
