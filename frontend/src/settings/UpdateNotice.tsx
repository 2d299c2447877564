import "./settings.css";
import { useEffect, useState } from "react";
import { boundMethods } from "../bridge/globals";
import { errorText } from "../lib/helpers";
import { DialogButton, DialogFrame } from "../ui";

export interface UpdateResult {
  available: boolean;
  currentVersion: string;
  latestVersion?: string;
  url?: string;
  source?: string;
}

const nothingNew: UpdateResult = { available: false, currentVersion: "" };

// One check per page load, and "Later" holds for the page's life: a second mount (StrictMode, a
// remount) reuses both.
let check: Promise<UpdateResult> | undefined;
let dismissed = false;

function pageCheck(): Promise<UpdateResult> {
  if (!check) {
    const methods = boundMethods();
    check = methods?.CheckForUpdate
      ? Promise.resolve()
          .then(() => methods.CheckForUpdate())
          .then((answer) => (answer ?? nothingNew) as UpdateResult)
      : Promise.resolve(nothingNew);
  }
  return check;
}

/** Forgets the page's check; for tests that load the page afresh. */
export function resetUpdateCheck(): void {
  check = undefined;
  dismissed = false;
}

export function updateDescription(result: UpdateResult): string {
  return `Version ${result.latestVersion ?? ""} is available. You’re using ${result.currentVersion}. Download the update, then save your work before running the installer.`;
}

/** Tells the user once per page load that a newer release can be downloaded. */
export function UpdateNotice() {
  const [result, setResult] = useState<UpdateResult>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [, setClosed] = useState(dismissed);

  useEffect(() => {
    let alive = true;
    // After the first render: the check never holds the page up.
    pageCheck().then(
      (answer) => alive && setResult(answer),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  function dismiss() {
    if (busy) return;
    dismissed = true;
    setClosed(true);
  }

  async function download() {
    setBusy(true);
    setError("");
    try {
      const methods = boundMethods();
      if (!methods?.OpenUpdate) throw new Error("The update service is unavailable.");
      await methods.OpenUpdate();
      dismissed = true;
      setClosed(true);
    } catch (err) {
      setError(errorText(err) || "Unable to open the update.");
    } finally {
      setBusy(false);
    }
  }

  if (!result?.available || dismissed) return null;
  return (
    // Stacked, so that its backdrop also dims the connection manager that fills the window.
    <DialogFrame
      open
      onOpenChange={(open) => !open && dismiss()}
      title="Tessary update available"
      description={updateDescription(result)}
      className="small-dialog stacked-dialog"
      overlayClassName="stacked-overlay"
    >
      {error ? (
        <div className="error-box" role="alert">
          {error}
        </div>
      ) : null}
      <div className="update-actions">
        <DialogButton variant="ghost" disabled={busy} onClick={dismiss}>
          Later
        </DialogButton>
        <DialogButton className="primary-action" disabled={busy} onClick={() => void download()}>
          {busy ? "Opening…" : "Download update"}
        </DialogButton>
      </div>
    </DialogFrame>
  );
}
