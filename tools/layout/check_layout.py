#!/usr/bin/env python3
"""The tree's layering rules, checked from the sources and build files.

  check_layout.py [ROOT]   (default: the checkout this file is in)

Program folders (apps/desktop/native/src/bin/<program>) hold programs; libraries live in their
own folders. Three rules follow, and each break is printed as one line:
  - no source outside a program folder includes a header of a program folder;
  - no build file adds an include directory that climbs out of its folder with "..";
  - no library defined in a program folder is linked from outside that folder.
Exits 1 when a rule is broken, 0 otherwise.
"""
import os
import re
import sys
from pathlib import Path

PROGRAMS_DIR = Path("apps/desktop/native/src/bin")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
SKIPPED_DIRS = {"build", "node_modules", ".git", "dist"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
INCLUDE_DIRECTORIES = re.compile(r"\b(?:target_)?include_directories\s*\(([^)]*)\)", re.IGNORECASE)
LIBRARY_DEFINITION = re.compile(r"\b(?:voxt_library|add_library)\s*\(\s*([A-Za-z0-9_.+-]+)", re.IGNORECASE)


def walk(root, wanted):
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS)
        for name in sorted(files):
            path = Path(directory) / name
            if wanted(path):
                yield path


def program_folders(root):
    base = root / PROGRAMS_DIR
    return sorted(p for p in base.iterdir() if p.is_dir()) if base.is_dir() else []


def inside(path, folder):
    try:
        path.resolve().relative_to(folder.resolve())
        return True
    except ValueError:
        return False


def owning_program(path, programs):
    return next((p for p in programs if inside(path, p)), None)


def build_files(root):
    return walk(root, lambda p: p.name == "CMakeLists.txt" or p.suffix == ".cmake")


def program_header_includes(root, programs):
    """Sources outside program folders that include a program folder's header."""
    program_headers = {}
    for program in programs:
        for header in walk(program, lambda p: p.suffix in {".hpp", ".h"}):
            program_headers.setdefault(header.name, []).append(header)
    other_headers = {p.name for p in walk(root, lambda p: p.suffix in {".hpp", ".h"})
                     if owning_program(p, programs) is None}
    breaks = []
    for source in walk(root, lambda p: p.suffix in SOURCE_SUFFIXES):
        if owning_program(source, programs) is not None:
            continue
        text = source.read_text(encoding="utf-8", errors="replace")
        for included in INCLUDE.findall(text):
            beside = source.parent / included
            name = Path(included).name
            reaches_program = (beside.exists() and owning_program(beside, programs) is not None) or (
                name in program_headers and name not in other_headers)
            if reaches_program:
                breaks.append(f"{source.relative_to(root)}: includes the program header \"{included}\"")
    return breaks


def climbing_include_directories(root):
    """Build files that add an include directory with ".." in it."""
    breaks = []
    for build_file in build_files(root):
        text = build_file.read_text(encoding="utf-8", errors="replace")
        for arguments in INCLUDE_DIRECTORIES.findall(text):
            for word in arguments.split():
                if ".." in Path(word.strip('"')).parts:
                    breaks.append(f"{build_file.relative_to(root)}: include directory {word}")
    return breaks


def program_libraries_linked_outside(root, programs):
    """Libraries defined in a program folder whose name a build file outside it uses."""
    defined = {}
    for program in programs:
        for build_file in build_files(program):
            text = build_file.read_text(encoding="utf-8", errors="replace")
            for name in LIBRARY_DEFINITION.findall(text):
                defined[name] = program
    breaks = []
    for build_file in build_files(root):
        owner = owning_program(build_file, programs)
        text = build_file.read_text(encoding="utf-8", errors="replace")
        for name, program in defined.items():
            if owner != program and re.search(rf"(?<![\w.+-]){re.escape(name)}(?![\w.+-])", text):
                breaks.append(f"{build_file.relative_to(root)}: links {name}, "
                              f"a library of the program folder {program.relative_to(root)}")
    return breaks


def check(root):
    root = Path(root)
    programs = program_folders(root)
    return (program_header_includes(root, programs) + climbing_include_directories(root)
            + program_libraries_linked_outside(root, programs))


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2]
    breaks = check(root)
    for line in breaks:
        print(f"layout: {line}")
    if breaks:
        print(f"layout: {len(breaks)} break(s) of the tree's layering rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
