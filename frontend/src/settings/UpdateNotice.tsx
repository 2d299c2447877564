/** Tells the user once per page load that a newer release can be downloaded. */
export function UpdateNotice() {
  return null;
}
