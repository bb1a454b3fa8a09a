// Every command the page can call is answered: the page's command map and the literal names at
// its call sites, held against the command tables read from the program's C++ sources (any file
// under native/src that defines one) and against the browser phone's own back end. A failure
// lists the names that are missing.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { COMMANDS, COMMAND_NAMES } from "../../src/api/commands";
import { browserPhoneCommands, calledNames, commandsInCpp, pageCallSites, programCommandTables, withoutComments } from "./commandTables";

const NATIVE_SOURCES = fileURLToPath(new URL("../../../native/src", import.meta.url));
const PAGE_SOURCES = fileURLToPath(new URL("../../src", import.meta.url));
const BROWSER_PHONE = fileURLToPath(new URL("../../src/api/browserPhone/session.ts", import.meta.url));

const tables = programCommandTables(NATIVE_SOURCES);
const programNames = new Set(tables.flatMap((t) => t.names));
const browserPhoneOnly = COMMAND_NAMES.filter((n) => COMMANDS[n].home === "browserPhoneOnly");
const answeredByBrowserPhone = browserPhoneCommands(readFileSync(BROWSER_PHONE, "utf8"));
const missingFrom = (names: Iterable<string>, known: Set<string>) => [...new Set(names)].filter((n) => !known.has(n)).sort();

describe("reading command names from source text", () => {
  it.each([
    {
      what: "a vector table, without the records built inside an entry's code",
      source: `static const std::vector<Command> commands = {
        {"get_status", [](const Call& c) { return ok(c.state()); }},
        {"open_thing", [](const Call& c) { return failed(user_text("bad_arguments", {{"detail", x}})); }},
      };`,
      names: ["get_status", "open_thing"],
    },
    {
      what: "an array table of a renamed command type",
      source: `constexpr std::array<WindowCommand, 2> kCommands = {{
        {"shell_close", close}, {"shell_minimize", minimize},
      }};`,
      names: ["shell_close", "shell_minimize"],
    },
    {
      what: "commented-out entries, a string holding //, and digit separators",
      source: `const std::vector<Command> t = {
        // {"old_command", run},
        /* {"older_command", run}, */
        {"open_url", [](const Call&) { return open("https://x"); }},
        {"wait", [](const Call&) { return wait(60'000); }},
        {"last", run},
      };`,
      names: ["open_url", "wait", "last"],
    },
    {
      what: "a wrapper that answers one name, not a member compared with a text",
      source: `if (name != "shell_check_update") return next(name, args);
        return (a.name == "module-remap-source") > (b.name == "module_x");`,
      names: ["shell_check_update"],
    },
    {
      what: "a map from names to handlers",
      source: `const std::unordered_map<std::string_view, CommandHandler> handlers{
        {"shell_close", &close},
        {"shell_minimize", &minimize},
      };`,
      names: ["shell_close", "shell_minimize"],
    },
    { what: "no table at all", source: `const std::vector<int> v = {1, 2}; std::string s = "{\\"x\\", 1}";`, names: [] },
  ])("$what", ({ source, names }) => {
    expect(commandsInCpp(source)).toEqual(names);
  });

  it("blanks comments out, keeps line breaks and literals", () => {
    expect(withoutComments('a /* b\nc */ "//d" // e\nf')).toBe('a     \n     "//d" \nf');
  });

  it.each([
    { source: 'invoke("app_overview")', names: ["app_overview"] },
    { source: "await invoke<CoreSnapshot>('poll_core_snapshot', {})", names: ["poll_core_snapshot"] },
    { source: 'invokeBytes("get_video_preview", { afterSequence: 1 }); runCore("toggle_mute")', names: ["get_video_preview", "toggle_mute"] },
    { source: "p.invoke(command, args); shell.invoke(name)", names: [] },
  ])("call sites in $source", ({ source, names }) => {
    expect(calledNames(source)).toEqual(names);
  });
});

describe("every command the page can call is answered", () => {
  it("the program's sources define command tables", () => {
    expect(tables.map((t) => t.file)).not.toEqual([]);
    for (const t of tables) expect(t.names.length, t.file).toBeGreaterThan(0);
  });

  it("the command map's program commands are all in the program's tables", () => {
    const program = COMMAND_NAMES.filter((n) => COMMANDS[n].home === "program");
    expect(missingFrom(program, programNames), "commands of the page's map that no table of the program answers").toEqual([]);
  });

  it("the command map names every command of the program's tables", () => {
    expect(missingFrom(programNames, new Set(COMMAND_NAMES)), "commands of the program missing from the page's map").toEqual([]);
  });

  it("every name at a call site in the page's sources is answered by the program or the browser phone", () => {
    const sites = pageCallSites(PAGE_SOURCES);
    expect(sites).not.toEqual([]);
    const known = new Set([...programNames, ...browserPhoneOnly.filter((n) => answeredByBrowserPhone.includes(n))]);
    const unanswered = sites.filter((s) => !known.has(s.name)).map((s) => `${s.file}: ${s.name}`);
    expect(unanswered, "call sites whose command nothing answers").toEqual([]);
  });

  it("the browser phone's own commands are answered by its back end, and by no table of the program", () => {
    expect(missingFrom(browserPhoneOnly, new Set(answeredByBrowserPhone)), "not answered by the browser phone").toEqual([]);
    expect(browserPhoneOnly.filter((n) => programNames.has(n)), "marked browser phone only, yet in the program's tables").toEqual([]);
  });

  it("the browser phone answers no command that the page's map lacks", () => {
    expect(missingFrom(answeredByBrowserPhone, new Set(COMMAND_NAMES)), "browser phone commands missing from the map").toEqual([]);
  });
});
