import { Check, ChevronRight, LoaderCircle, ShieldCheck } from "lucide-react";
import { useId, useState, type InputHTMLAttributes, type ReactNode } from "react";
import { boundMethods } from "../bridge/globals";
import type { Connection, SSHOptions } from "../lib/connection";
import { engineLabel, errorText } from "../lib/helpers";
import { Button, ErrorBox, SelectList, cn } from "../ui";
import { EngineLogo } from "./EngineLogo";
import { formColor, sshOf, statusColors, withSsh } from "./form";

export interface ConnectionEditorProps {
  form: Connection;
  /** The engine opens a local file: no address, credentials, TLS or SSH. */
  local: boolean;
  busy: string;
  error: string;
  tested: boolean;
  /** A host key fetched from the SSH server, waiting to be trusted. */
  fetched: string;
  onChange: (form: Connection) => void;
  onFetchedDrop: () => void;
  onTrust: () => void;
  onError: (message: string) => void;
  onChangeEngine: () => void;
  onSave: () => void;
  onTest: () => void;
  onCheckHostKey: () => void;
}

const savedPlaceholder = "Saved in keychain · leave blank to keep";

function Field({ label, children, className }: { label: string; children: (id: string) => ReactNode; className?: string }) {
  const id = useId();
  return (
    <div className={cn("editor-field", className)}>
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

function InputField({ label, ...props }: { label: string } & InputHTMLAttributes<HTMLInputElement>) {
  return <Field label={label}>{(id) => <input id={id} className="editor-input" {...props} />}</Field>;
}

function Check18({ label, checked, onChange }: { label: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label className="editor-check">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

/** The form of one connection: address, credentials, TLS, environment, colour and SSH tunnel. */
export function ConnectionEditor(props: ConnectionEditorProps) {
  const { form, local, busy, error, tested, fetched, onChange } = props;
  // The authentication database shows "admin" until the user edits it.
  const [authEdited, setAuthEdited] = useState(false);
  const engine = form.driver;
  const ssh = sshOf(form);
  const methods = boundMethods();
  const canPick = typeof methods?.PickFile === "function";

  const set = (change: Partial<Connection>) => onChange({ ...form, ...change });
  const setSsh = (change: Partial<SSHOptions>) => {
    if (change.host !== undefined) props.onFetchedDrop();
    onChange(withSsh(form, change));
  };

  async function pick(kind: "database" | "key") {
    try {
      const path = String((await methods?.PickFile(kind)) ?? "");
      if (!path) return;
      if (kind === "database") set({ database: path });
      else setSsh({ keyPath: path });
    } catch (err) {
      props.onError(errorText(err));
    }
  }

  const databaseLabel = local ? "Database file path" : engine === "redis" ? "Database number" : "Database";
  const text = (value: string | undefined) => value ?? "";

  return (
    <div className="connection-editor">
      <button type="button" className="engine-switch" aria-label="Change database type" disabled={busy !== ""} onClick={props.onChangeEngine}>
        <EngineLogo engine={engine} />
        <span>{engineLabel(engine)}</span>
        <ChevronRight aria-hidden />
      </button>
      <form
        id="connection-form"
        className="editor-form"
        onSubmit={(event) => {
          event.preventDefault();
          props.onSave();
        }}
      >
        <fieldset disabled={busy !== ""}>
          <div className="editor-field">
            <span className="editor-label" id="status-color-label">
              Status color
            </span>
            <div className="color-swatches" role="radiogroup" aria-label="Status color">
              {statusColors.map((color) => (
                <input
                  key={color.value}
                  type="radio"
                  name="status-color"
                  className="color-swatch"
                  aria-label={color.name}
                  style={{ background: color.value }}
                  checked={formColor(form) === color.value}
                  onChange={() => set({ color: color.value })}
                />
              ))}
            </div>
          </div>
          <InputField
            label="Connection name"
            required
            autoFocus
            placeholder="e.g. Analytics production"
            value={form.name}
            onChange={(event) => set({ name: event.target.value })}
          />
          {local ? null : (
            <div className="editor-row host-row">
              <InputField label="Host" required value={text(form.host)} onChange={(event) => set({ host: event.target.value })} />
              <InputField
                label="Port"
                type="number"
                min={1}
                max={65535}
                required
                value={form.port ?? ""}
                onChange={(event) => set({ port: event.target.value === "" ? undefined : Number(event.target.value) })}
              />
            </div>
          )}
          <div className="editor-row">
            <InputField
              label={databaseLabel}
              required={databaseLabel === "Database"}
              value={text(form.database)}
              onChange={(event) => set({ database: event.target.value })}
            />
            {local ? null : (
              <InputField
                label="Username"
                required={engine === "postgres" || engine === "mysql"}
                autoComplete="off"
                value={text(form.username)}
                onChange={(event) => set({ username: event.target.value })}
              />
            )}
          </div>
          {local ? (
            <>
              {canPick ? (
                <Button type="button" variant="outline" className="editor-button" onClick={() => void pick("database")}>
                  Choose database file…
                </Button>
              ) : null}
              <Check18 label="Open read-only" checked={form.readOnly === true} onChange={(checked) => set({ readOnly: checked })} />
            </>
          ) : (
            <InputField
              label="Password"
              type="password"
              autoComplete="new-password"
              placeholder={form.savedPassword ? savedPlaceholder : "Database password"}
              value={text(form.password)}
              onChange={(event) => set({ password: event.target.value })}
            />
          )}
          <div className="editor-row">
            {local ? null : (
              <Field label="TLS mode">
                {(id) => (
                  <SelectList id={id} className="editor-input" value={form.ssl || "disable"} onChange={(event) => set({ ssl: event.target.value })}>
                    <option value="require">Required (encrypted)</option>
                    <option value="verify-full">Verify certificate &amp; host</option>
                    <option value="disable">Disabled</option>
                  </SelectList>
                )}
              </Field>
            )}
            <Field label="Environment">
              {(id) => (
                <SelectList id={id} className="editor-input" value={form.environment || "local"} onChange={(event) => set({ environment: event.target.value })}>
                  <option value="local">Local</option>
                  <option value="staging">Staging</option>
                  <option value="production">Production</option>
                </SelectList>
              )}
            </Field>
          </div>
          {engine === "mongodb" ? (
            <InputField
              label="Authentication database"
              value={authEdited ? text(form.authDatabase) : form.authDatabase || "admin"}
              onChange={(event) => {
              setAuthEdited(true);
              set({ authDatabase: event.target.value });
              }}
            />
          ) : null}
          {local ? null : (
            <div className="ssh-box">
              <Check18 label="Over SSH" checked={ssh.enabled} onChange={(checked) => setSsh({ enabled: checked })} />
              {ssh.enabled ? (
                <>
                  <div className="editor-row host-row">
                    <InputField
                      label="SSH server"
                      required
                      placeholder="Host or ~/.ssh/config alias"
                      value={ssh.host}
                      onChange={(event) => setSsh({ host: event.target.value })}
                    />
                    <InputField
                      label="SSH port"
                      type="number"
                      min={0}
                      max={65535}
                      value={ssh.port}
                      onChange={(event) => setSsh({ port: Number(event.target.value) })}
                    />
                  </div>
                  <InputField
                    label="SSH username"
                    autoComplete="off"
                    placeholder="Uses SSH config when empty"
                    value={ssh.username}
                    onChange={(event) => setSsh({ username: event.target.value })}
                  />
                  <Field label="SSH authentication">
                    {(id) => (
                      <SelectList id={id} className="editor-input" value={ssh.auth} onChange={(event) => setSsh({ auth: event.target.value })}>
                        <option value="password">Password</option>
                        <option value="key">Private key</option>
                        <option value="agent">SSH agent</option>
                      </SelectList>
                    )}
                  </Field>
                  {ssh.auth === "password" ? (
                    <InputField
                      label="SSH password"
                      type="password"
                      autoComplete="new-password"
                      placeholder={ssh.savedPassword ? savedPlaceholder : "SSH password"}
                      value={ssh.password ?? ""}
                      onChange={(event) => setSsh({ password: event.target.value })}
                    />
                  ) : null}
                  {ssh.auth === "key" ? (
                    <>
                      <InputField
                        label="SSH private key path"
                        placeholder="Uses IdentityFile from SSH config when empty"
                        value={ssh.keyPath}
                        onChange={(event) => setSsh({ keyPath: event.target.value })}
                      />
                      {canPick ? (
                        <Button type="button" variant="outline" className="editor-button" onClick={() => void pick("key")}>
                          Choose private key…
                        </Button>
                      ) : null}
                      <InputField
                        label="SSH key passphrase"
                        type="password"
                        autoComplete="new-password"
                        placeholder={ssh.savedPassphrase ? "Saved in keychain" : "Optional"}
                        value={ssh.passphrase ?? ""}
                        onChange={(event) => setSsh({ passphrase: event.target.value })}
                      />
                    </>
                  ) : null}
                  <p className="fingerprint-line">
                    {ssh.fingerprint ? `Trusted host key: ${ssh.fingerprint}` : "Host keys are checked against ~/.ssh/known_hosts."}
                  </p>
                  <Button type="button" variant="outline" className="editor-button" disabled={busy !== "" || !ssh.host} onClick={props.onCheckHostKey}>
                    {busy === "fingerprint" ? <LoaderCircle className="animate-spin" aria-hidden /> : null}
                    Check SSH host key
                  </Button>
                  {fetched ? (
                    <div className="fetched-fingerprint">
                      <p className="fingerprint-line">{fetched}</p>
                      <Button
                        type="button"
                        variant="outline"
                        className="editor-button"
                        onClick={() => {
                          onChange(withSsh(form, { fingerprint: fetched }));
                          props.onTrust();
                        }}
                      >
                        Trust this fingerprint
                      </Button>
                    </div>
                  ) : null}
                </>
              ) : null}
            </div>
          )}
          <p className="credentials-note">
            <ShieldCheck aria-hidden />
            <span>{" Credentials stay on this device."}</span>
          </p>
          <ErrorBox className="editor-error">{error}</ErrorBox>
          {tested ? (
            <div className="test-success" role="status">
              <Check aria-hidden />
              <span>{" Connection successful"}</span>
            </div>
          ) : null}
        </fieldset>
      </form>
      <div className="editor-footer">
        <Button type="button" variant="ghost" className="manager-button" disabled={busy !== ""} onClick={props.onTest}>
          {busy === "test" ? <LoaderCircle className="animate-spin" aria-hidden /> : null}
          Test connection
        </Button>
      </div>
    </div>
  );
}
