import { describe, expect, it } from "vitest";
import type { Connection } from "../lib/connection";
import { button, mount, run, settle, typeInto, useTestRoot } from "../review/testRoot";
import { installShell, type Handler } from "../workspace/testShell";
import { backupPayload, defaultForm, s3Ready, type BackupSettings } from "./backup";
import { BackupDialog, backupPollMs } from "./BackupDialog";

useTestRoot();

const stored: BackupSettings = { ...defaultForm, bucket: "b", endpoint: "http://127.0.0.1:9/", saved: true, savedCredentials: true, supported: true };

describe("backup rules", () => {
  it.each([
    ["profile with bucket and region", { bucket: "b" }, "profile", undefined, true],
    ["blank region", { bucket: "b", region: " " }, "profile", undefined, false],
    ["keys without a secret", { bucket: "b", accessKey: "AK" }, "keys", undefined, false],
    ["keys with both", { bucket: "b", accessKey: "AK", secretKey: "SK" }, "keys", undefined, true],
    ["saved keys, endpoint as stored but for its trailing slash", { bucket: "b", endpoint: " http://127.0.0.1:9" }, "saved", stored, true],
    ["saved keys, another endpoint", { bucket: "b", endpoint: "http://127.0.0.1:10" }, "saved", stored, false],
    ["saved keys none stored", { bucket: "b" }, "saved", { ...stored, savedCredentials: false, endpoint: "" }, false],
  ] as const)("S3 ready: %s", (_name, form, auth, settings, ready) => {
    expect(s3Ready({ ...defaultForm, ...form }, auth, settings)).toBe(ready);
  });

  it("sends keys only with entered keys and the profile only with the profile", () => {
    const form = { ...defaultForm, bucket: "b", profile: "p", accessKey: "AK", secretKey: "SK", sessionToken: "T" };
    expect(backupPayload("c1", form, "s3", "keys")).toMatchObject({ id: "c1", localOnly: false, useSavedCredentials: false, accessKey: "AK", secretKey: "SK", sessionToken: "T", profile: "" });
    expect(backupPayload("c1", form, "s3", "saved")).toMatchObject({ useSavedCredentials: true, accessKey: "", secretKey: "", profile: "" });
    expect(backupPayload("c1", form, "local", "profile")).toMatchObject({ localOnly: true, profile: "", accessKey: "", bucket: "b" });
  });
});

const pg: Connection = { id: "c1", name: "Shop", driver: "postgres" };

async function open(handlers: Record<string, Handler>) {
  const shell = installShell({
    saveBackupSettings: (payload) => ({
      ...payload,
      accessKey: "",
      secretKey: "",
      sessionToken: "",
      saved: true,
      savedCredentials: Boolean(payload.accessKey && payload.secretKey),
      supported: true,
    }),
    ...handlers,
  });
  await mount(<BackupDialog open onOpenChange={() => undefined} connection={pg} />);
  return shell;
}

const field = (label: string) =>
  [...document.querySelectorAll("label")]
    .find((el) => el.firstElementChild?.textContent === label || el.textContent === label)!
    .querySelector<HTMLInputElement & HTMLSelectElement>("input, select")!;
const change = (select: HTMLSelectElement, value: string) => {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
};

describe("BackupDialog", () => {
  it("takes the stored S3 destination with saved keys", async () => {
    await open({ backupSettings: () => stored });
    expect(field("Destination").value).toBe("s3");
    expect(field("Authentication").value).toBe("saved");
    expect(document.body.textContent).toContain("Using access keys from your OS keychain.");
    expect(button("Back up & upload")!.disabled).toBe(false);
    await run(() => typeInto(field("S3-compatible endpoint (optional)"), "https://other.example"));
    expect(document.body.textContent).toContain(" The endpoint changed; enter credentials for this endpoint.");
    expect(button("Back up & upload")!.disabled).toBe(true);
  });

  it("needs both keys, then clears the secret once the backup started", async () => {
    const shell = await open({
      backupSettings: () => ({ ...defaultForm, supported: true, defaultDirectory: "/data/backups" }),
      startBackup: () => ({ id: "backup-1", state: "saved", path: "/data/backups/x.sql.gz", bytes: 2097152, uploaded: 0, bucket: "b", objectKey: "tessary/x.sql.gz" }),
    });
    await run(() => change(field("Destination"), "s3"));
    await run(() => change(field("Authentication"), "keys"));
    await run(() => typeInto(field("S3 bucket"), "b"));
    await run(() => typeInto(field("Access key ID"), "AK"));
    expect(button("Back up & upload")!.disabled).toBe(true);
    await run(() => typeInto(field("Secret access key"), "SK"));
    await run(() => typeInto(field("Session token (optional)"), "TOK"));
    await run(() => field("Remember destination and credentials on this device").click());
    await run(() => button("Back up & upload")!.click());
    expect(shell.called("saveBackupSettings")).toHaveLength(0);
    expect(shell.called("startBackup")[0].payload).toMatchObject({ accessKey: "AK", secretKey: "SK", sessionToken: "TOK", localOnly: false, profile: "" });
    expect(field("Secret access key").value).toBe("");
    expect(field("Session token (optional)").value).toBe("");
    expect(document.querySelector(".backup-status-size")?.textContent).toBe("2.00 MiB · s3://b/tessary/x.sql.gz");
  });

  it("follows a local backup until it is saved, then uploads it as a retry", async () => {
    let polls = 0;
    const shell = await open({
      backupSettings: () => ({ ...defaultForm, supported: true }),
      startBackup: () => ({ id: "backup-1", state: "backing-up", path: "/b/x.sqlite.gz", bytes: 0, uploaded: 0, bucket: "", objectKey: "" }),
      backupStatus: () => (++polls < 2 ? { id: "backup-1", state: "backing-up", path: "/b/x.sqlite.gz", bytes: 0, uploaded: 0 } : { id: "backup-1", state: "saved", path: "/b/x.sqlite.gz", bytes: 10, uploaded: 0 }),
      retryBackup: () => ({ id: "backup-2", state: "complete", path: "/b/x.sqlite.gz", bytes: 10, uploaded: 10, bucket: "b", objectKey: "x" }),
    });
    await run(() => button("Back up")!.click());
    expect(button("Cancel backup")).toBeDefined();
    expect(button("Back up")!.disabled).toBe(true);
    await run(() => new Promise((resolve) => setTimeout(resolve, backupPollMs * 3 + 100)));
    await settle();
    expect(document.querySelector(".backup-status strong")?.textContent).toBe("Backup saved locally");
    expect(document.body.textContent).toContain("Choose the S3 destination above to upload this archive.");
    await run(() => new Promise((resolve) => setTimeout(resolve, backupPollMs * 2)));
    expect(polls).toBe(2);
    await run(() => change(field("Destination"), "s3"));
    await run(() => typeInto(field("S3 bucket"), "b"));
    await run(() => button("Upload to S3")!.click());
    expect(shell.called("retryBackup")[0].payload).toMatchObject({ requestId: "backup-1", localOnly: false, bucket: "b" });
    expect(document.querySelector(".backup-status strong")?.textContent).toBe("Backup uploaded");
    expect(button("Upload again")).toBeDefined();
  });

  it("tells an engine without backups apart", async () => {
    await open({ backupSettings: () => ({ ...defaultForm, supported: false }) });
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("Complete backups are currently available for PostgreSQL, MySQL, SQLite and DuckDB.");
    expect(button("Back up")!.disabled).toBe(true);
  });
});

describe("BackupDialog with remembered keys", () => {
  it("saves the destination first and then backs up with the stored keys", async () => {
    const shell = await open({
      backupSettings: () => ({ ...defaultForm, supported: true }),
      startBackup: () => ({ id: "backup-1", state: "complete", path: "/b/x.sql.gz", bytes: 10, uploaded: 10, bucket: "b", objectKey: "x" }),
    });
    await run(() => change(field("Destination"), "s3"));
    await run(() => change(field("Authentication"), "keys"));
    await run(() => typeInto(field("S3 bucket"), "b"));
    await run(() => typeInto(field("Access key ID"), "AK"));
    await run(() => typeInto(field("Secret access key"), "SK"));
    await run(() => button("Back up & upload")!.click());
    expect(shell.calls.map((call) => call.method)).toEqual(["backupSettings", "saveBackupSettings", "startBackup"]);
    expect(field("Authentication").value).toBe("saved");
    expect(button("Forget saved destination")).toBeDefined();
  });
});
