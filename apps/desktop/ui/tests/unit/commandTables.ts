// Reads command names out of source text: the program's C++ command tables and the page's own
// call sites, so that the page's command map can be held against both without a copied list.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";

const COMMAND_NAME = /^[a-z][a-z0-9_]*$/;

// Skips a string or character literal starting at `i` (an opening quote, or `R"` of a raw
// string); returns the index just past it.
function skipLiteral(src: string, i: number): number {
  if (src[i] === "R" && src[i + 1] === '"') {
    const open = src.indexOf("(", i + 2);
    if (open < 0) return src.length;
    const delimiter = src.slice(i + 2, open);
    const close = src.indexOf(`)${delimiter}"`, open);
    return close < 0 ? src.length : close + delimiter.length + 2;
  }
  const quote = src[i];
  let j = i + 1;
  while (j < src.length && src[j] !== quote) j += src[j] === "\\" ? 2 : 1;
  return j + 1;
}

// Whether a literal starts at `i`: a string, a raw string (`R"`, not the end of a name such as
// `FOOR"`), or a character (a quote after a digit is a digit separator, as in 48'000).
function literalAt(src: string, i: number): boolean {
  const before = src[i - 1] ?? "";
  if (src[i] === "R") return src[i + 1] === '"' && !/\w/.test(before);
  return src[i] === '"' || (src[i] === "'" && !/\w/.test(before));
}

// The C++ text with its comments blanked out (literals kept, line breaks kept), so that an entry
// commented out does not count.
export function withoutComments(src: string): string {
  let out = "";
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (literalAt(src, i)) {
      const end = skipLiteral(src, i);
      out += src.slice(i, end);
      i = end;
    } else if (c === "/" && src[i + 1] === "/") {
      while (i < src.length && src[i] !== "\n") i++;
    } else if (c === "/" && src[i + 1] === "*") {
      const end = src.indexOf("*/", i + 2);
      const stop = end < 0 ? src.length : end + 2;
      out += src.slice(i, stop).replace(/[^\n]/g, " ");
      i = stop;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// The names of one brace-enclosed table starting at `open` (its `{`): the first element of each
// entry when it is a text, at the depth of the table's entries (a record built inside an entry's
// code, such as {{"detail", text}}, lies deeper and is not an entry).
function tableEntries(src: string, open: number): string[] {
  const found: { depth: number; name: string }[] = [];
  let depth = 0;
  for (let i = open; i < src.length; i++) {
    const c = src[i];
    if (literalAt(src, i)) {
      i = skipLiteral(src, i) - 1;
    } else if (c === "{") {
      depth++;
      const entry = /^\{\s*"([^"\\]*)"\s*,/.exec(src.slice(i, i + 200));
      if (entry && COMMAND_NAME.test(entry[1])) found.push({ depth, name: entry[1] });
    } else if (c === "}") {
      depth--;
      if (depth === 0) break;
    }
  }
  const entryDepth = Math.min(...found.map((f) => f.depth));
  return found.filter((f) => f.depth === entryDepth).map((f) => f.name);
}

// A table of commands: a container (vector, array, map) whose element type names a command
// (`Command`, `WindowCommand`, `CommandHandler`…), with an initializer.
const TABLE = /\b(?:std::)?(?:vector|array|map|unordered_map|flat_map)\s*<[^;{]*?\w*Command\w*\b[^;{]*>\s*\w+\s*(?:=\s*)?\{/g;
// A command answered by a wrapper that compares the name it is called with.
const NAME_TEST = /(?<![.\w>])name\s*(?:==|!=)\s*"([a-z][a-z0-9_]*)"/g;

// The command names one C++ source answers: its tables' entries and its name tests.
export function commandsInCpp(source: string): string[] {
  const src = withoutComments(source);
  const names: string[] = [];
  for (const m of src.matchAll(TABLE)) names.push(...tableEntries(src, m.index + m[0].length - 1));
  for (const m of src.matchAll(NAME_TEST)) names.push(m[1]);
  return names;
}

function walk(dir: string, keep: (path: string) => boolean): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return e.name === "tests" || e.name === "node_modules" ? [] : walk(path, keep);
    return keep(path) ? [path] : [];
  });
}

// Every C++ source of the program under `root` (tests left out) that answers commands, with the
// names it answers.
export function programCommandTables(root: string): { file: string; names: string[] }[] {
  return walk(root, (p) => p.endsWith(".cpp") && !p.endsWith("_test.cpp"))
    .map((path) => ({ file: relative(root, path), names: commandsInCpp(readFileSync(path, "utf8")) }))
    .filter((t) => t.names.length > 0)
    .sort((a, b) => a.file.localeCompare(b.file));
}

// The literal command names at the page's call sites in one source text: the first argument of
// `invoke`, `invokeBytes` and the controller's `runCore`, with or without a type argument.
const CALL_SITE = /\b(?:invoke|invokeBytes|runCore)\s*(?:<[^>()]*>)?\s*\(\s*(["'`])([^"'`]*)\1/g;
export function calledNames(source: string): string[] {
  return [...source.matchAll(CALL_SITE)].map((m) => m[2]);
}

// Every call site of the page's sources under `root`, as "file: name".
export function pageCallSites(root: string): { file: string; name: string }[] {
  return walk(root, (p) => /\.tsx?$/.test(p)).flatMap((path) =>
    calledNames(readFileSync(path, "utf8")).map((name) => ({ file: relative(root, path), name })),
  );
}

// The commands the browser phone's back end answers: the `case "…":` labels of its `invoke`.
export function browserPhoneCommands(source: string): string[] {
  const start = source.indexOf("async invoke(");
  if (start < 0) return [];
  return [...source.slice(start).matchAll(/\bcase\s+"([^"]+)"\s*:/g)].map((m) => m[1]);
}
