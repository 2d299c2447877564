// The backup dialog's records and rules: the stored destination, readiness and payloads.

export interface BackupForm {
  bucket: string;
  region: string;
  prefix: string;
  directory: string;
  endpoint: string;
  profile: string;
  accessKey: string;
  secretKey: string;
  sessionToken: string;
}

export const defaultForm: BackupForm = {
  bucket: "",
  region: "us-east-1",
  prefix: "tessary",
  directory: "",
  endpoint: "",
  profile: "",
  accessKey: "",
  secretKey: "",
  sessionToken: "",
};

export interface BackupSettings extends Partial<BackupForm> {
  id?: string;
  localOnly?: boolean;
  useSavedCredentials?: boolean;
  saved?: boolean;
  savedCredentials?: boolean;
  supported?: boolean;
  defaultDirectory?: string;
}

export interface BackupJob {
  id: string;
  state: string;
  path: string;
  objectKey: string;
  bucket: string;
  bytes: number;
  uploaded: number;
  /** Compressed bytes in the local file so far, while the dump runs. */
  written?: number;
  error?: string;
  exception?: boolean;
  traceId?: string;
  startedAt?: string;
}

export type Destination = "local" | "s3";
export type Authentication = "saved" | "profile" | "keys";

const stateLabels: Record<string, string> = {
  "backing-up": "Creating local gzip backup…",
  saved: "Backup saved locally",
  uploading: "Uploading to S3…",
  complete: "Backup uploaded",
  failed: "Backup failed",
  "upload-failed": "Upload failed, local backup kept",
  cancelled: "Backup cancelled",
};

export const stateLabel = (state: string) => stateLabels[state] ?? state;

export const backupEngines = ["postgres", "mysql", "sqlite", "duckdb"];

export const running = (job: BackupJob | undefined) => job?.state === "backing-up" || job?.state === "uploading";

/** The job still has its finished archive, so it can be uploaded (again). */
export const retainsArchive = (job: BackupJob | undefined) =>
  job !== undefined && job.bytes > 0 && ["saved", "complete", "upload-failed", "cancelled"].includes(job.state);

/** Endpoints as the service compares them: trimmed, trailing "/" removed. */
export const normalizeEndpoint = (text: string) => text.trim().replace(/\/+$/, "");

/** What a loaded or saved settings record makes of the form and choices. */
export function applySettings(settings: BackupSettings): { form: BackupForm; destination: Destination; auth: Authentication } {
  const form = { ...defaultForm };
  for (const key of Object.keys(defaultForm) as (keyof BackupForm)[]) {
    const value = settings[key];
    if (typeof value === "string") form[key] = value;
  }
  return {
    form,
    destination: settings.saved && !settings.localOnly ? "s3" : "local",
    auth: settings.savedCredentials ? "saved" : "profile",
  };
}

export function s3Ready(form: BackupForm, auth: Authentication, stored: BackupSettings | undefined): boolean {
  if (!form.bucket.trim() || !form.region.trim()) return false;
  if (auth === "keys") return form.accessKey !== "" && form.secretKey !== "";
  if (auth === "saved") return Boolean(stored?.savedCredentials) && normalizeEndpoint(form.endpoint) === normalizeEndpoint(stored?.endpoint ?? "");
  return true;
}

export function backupPayload(id: string, form: BackupForm, destination: Destination, auth: Authentication): Record<string, unknown> {
  const s3 = destination === "s3";
  const keys = s3 && auth === "keys";
  return {
    ...form,
    id,
    localOnly: !s3,
    useSavedCredentials: s3 && auth === "saved",
    accessKey: keys ? form.accessKey : "",
    secretKey: keys ? form.secretKey : "",
    sessionToken: keys ? form.sessionToken : "",
    profile: s3 && auth === "profile" ? form.profile : "",
  };
}

export const mebibytes = (bytes: number) => (bytes / 1048576).toFixed(2);
