#!/usr/bin/env python3
"""check_layout.py on small trees: a clean one passes, each kind of break is reported."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layout  # noqa: E402

CLEAN = {
    "apps/desktop/native/src/bin/tool/CMakeLists.txt":
        "voxt_library(tool_own SOURCES own.cpp)\nadd_executable(tool main.cpp)\n"
        "target_link_libraries(tool PRIVATE tool_own voxt_widgets)\n",
    "apps/desktop/native/src/bin/tool/main.cpp": '#include "own.hpp"\n#include "voxt_widgets/widget.hpp"\n',
    "apps/desktop/native/src/bin/tool/own.hpp": "#pragma once\n",
    "apps/desktop/native/src/widgets/CMakeLists.txt":
        "voxt_library(voxt_widgets SOURCES widget.cpp)\n"
        "target_include_directories(voxt_widgets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)\n",
    "apps/desktop/native/src/widgets/widget.cpp": '#include "voxt_widgets/widget.hpp"\n',
    "apps/desktop/native/src/widgets/include/voxt_widgets/widget.hpp": "#pragma once\n",
}


class LayoutCheck(unittest.TestCase):
    def tree(self, changes):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        root = Path(directory.name)
        for path, text in {**CLEAN, **changes}.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text, encoding="utf-8")
        return root

    def test_clean_tree_passes(self):
        self.assertEqual(check_layout.check(self.tree({})), [])

    def test_each_break_is_reported(self):
        cases = [
            ("library source includes a program header by name",
             {"apps/desktop/native/src/widgets/widget.cpp": '#include "own.hpp"\n'},
             "widgets/widget.cpp: includes the program header \"own.hpp\""),
            ("library source reaches into a program folder by path",
             {"apps/desktop/native/src/widgets/widget.cpp": '#include "../bin/tool/own.hpp"\n'},
             "includes the program header \"../bin/tool/own.hpp\""),
            ("build file climbs out of its folder",
             {"apps/desktop/native/src/widgets/CMakeLists.txt":
              "voxt_library(voxt_widgets SOURCES widget.cpp)\n"
              "target_include_directories(voxt_widgets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../bin/tool)\n"},
             "include directory ${CMAKE_CURRENT_SOURCE_DIR}/../bin/tool"),
            ("a program's library linked from a library",
             {"apps/desktop/native/src/widgets/CMakeLists.txt":
              "voxt_library(voxt_widgets SOURCES widget.cpp PUBLIC_LIBS tool_own)\n"},
             "links tool_own, a library of the program folder apps/desktop/native/src/bin/tool"),
        ]
        for label, changes, expected in cases:
            with self.subTest(label):
                breaks = check_layout.check(self.tree(changes))
                self.assertEqual(len(breaks), 1, breaks)
                self.assertIn(expected, breaks[0])

    def test_a_name_that_only_contains_the_library_name_is_not_a_link(self):
        changes = {"apps/desktop/native/src/widgets/CMakeLists.txt":
                   "voxt_library(voxt_widgets SOURCES widget.cpp PUBLIC_LIBS tool_own_helpers)\n"}
        self.assertEqual(check_layout.check(self.tree(changes)), [])


if __name__ == "__main__":
    unittest.main()
