// A saved connection as the service lists it (wire names).

export interface SSHOptions {
  enabled: boolean;
  host: string;
  port: number;
  username: string;
  auth: string;
  password?: string;
  savedPassword: boolean;
  keyPath: string;
  passphrase?: string;
  savedPassphrase: boolean;
  fingerprint: string;
}

export interface Connection {
  ssh?: SSHOptions;
  authDatabase?: string;
  serverName?: string;
  readOnly?: boolean;
  color?: string;
  id: string;
  name: string;
  driver: string;
  host?: string;
  port?: number;
  database?: string;
  username?: string;
  password?: string;
  ssl?: string;
  environment?: string;
  savedPassword?: boolean;
}

/** The built-in sample connection's id. */
export const sampleId = "sample";

/** Edit modes the service reported, by connection id. */
export type EditModes = Record<string, boolean>;

/**
 * Whether a connection may change data: never while the workspace is closed or the connection is
 * read-only; otherwise the service's edit mode, or, before it is known, anything but production.
 */
export function connectionEditable(connection: Connection | undefined, editModes: EditModes, closed = false): boolean {
  if (!connection || closed || connection.readOnly) return false;
  const known = editModes[connection.id];
  if (known !== undefined) return known;
  return connection.environment !== "production";
}
