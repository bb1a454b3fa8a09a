// The address fragment's "key=value&…" parts: what the page takes out of the address once read
// (a token, a pairing code) so that neither the address bar, a bookmark nor the history keeps it.

// The fragment ("#…", or "" when nothing is left) without the parts named `key`; the others stay
// in their order.
export function fragmentWithout(hash: string, key: string): string {
  const rest = hash
    .replace(/^#/, "")
    .split("&")
    .filter((part) => part !== "" && !part.startsWith(`${key}=`))
    .join("&");
  return rest ? `#${rest}` : "";
}
