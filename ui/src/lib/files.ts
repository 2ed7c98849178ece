// Addresses of media files on the remote-control server of this machine.

// ":" stays readable in a drive letter; everything else that could end or bend the path
// ("#", "?", "%", blanks) is escaped. The server decodes each segment back.
function encodeSegment(segment: string): string {
  return encodeURIComponent(segment).replace(/%3A/gi, ':');
}

/** A file path as the path part after "/files": forward slashes, one leading slash, each segment escaped. */
export function toFilesPath(path: string): string {
  let p = path.replace(/\\/g, '/');
  if (!p.startsWith('/')) p = '/' + p;
  return p.split('/').map(encodeSegment).join('/');
}

/** The address of a file on the remote-control server on the local host. */
export function filesUrl(apiPort: number, path: string): string {
  return `http://localhost:${apiPort}/files${toFilesPath(path)}`;
}
