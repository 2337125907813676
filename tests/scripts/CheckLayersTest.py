#!/usr/bin/env python3
"""scripts/check-layers on a copy of the tree: the tree as it is passes, and
each include or call put into the copy where it does not belong is reported
with its file and line."""
import argparse
import contextlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-layers")


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_layers", CHECK)
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


TABLES = load_check()
# Given by the build: its table of targets.
TARGETS = {"path": None}


def copy_sources(target):
    # The build files too: a folder the build leaves out has one of its own.
    def not_sources(directory, names):
        return [name for name in names if os.path.isfile(os.path.join(directory, name))
                and not TABLES.SOURCE.search(name) and name != "CMakeLists.txt"]

    for folder in TABLES.EVERYWHERE:
        shutil.copytree(os.path.join(ROOT, folder), os.path.join(target, folder),
                        ignore=not_sources)


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="orv-layers-")
        cls.copy = cls.temporary.name
        copy_sources(cls.copy)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def check(self, root, targets=None):
        arguments = [sys.executable, CHECK, "--root", root, "--targets", targets or TARGETS["path"]]
        done = subprocess.run(arguments, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout

    @contextlib.contextmanager
    def table(self, change):
        """The build's table as `change` edits it, written beside the copy."""
        with open(TARGETS["path"], encoding="utf-8") as text:
            targets = json.load(text)
        change(targets)
        path = os.path.join(self.copy, "layers.json")
        with open(path, "w", encoding="utf-8") as text:
            json.dump(targets, text)
        try:
            yield path
        finally:
            os.remove(path)

    @contextlib.contextmanager
    def edited(self, path, change):
        """The copy's `path` as `change` makes it from its text, for the block."""
        full = os.path.join(self.copy, path)
        with open(full, encoding="utf-8") as text:
            original = text.read()
        with open(full, "w", encoding="utf-8") as text:
            text.write(change(original))
        try:
            yield original.count("\n") + 1
        finally:
            with open(full, "w", encoding="utf-8") as text:
                text.write(original)

    def expect_reported(self, path, line, expected):
        with self.edited(path, lambda text: text + line + "\n") as number:
            rc, out = self.check(self.copy)
        if expected is None:
            self.assertEqual((rc, out), (0, ""))
        else:
            self.assertEqual(rc, 1, out)
            where = f"{path}:{number}: {expected}"
            self.assertTrue(any(line.startswith(where) for line in out.splitlines()), out)

    def expect_each(self, cases):
        for path, line, expected in cases:
            with self.subTest(path=path, line=line):
                self.expect_reported(path, line, expected)

    def test_the_tree_as_it_is_passes(self):
        for root in (ROOT, self.copy):
            with self.subTest(root=root):
                self.assertEqual(self.check(root), (0, ""))

    def test_an_include_across_targets_is_reported(self):
        cases = [
            ("Kestrix/PageMessages.cpp", '#include "bridge/FunctionCaller.h"',
             "orv_kestrix includes bridge/FunctionCaller.h (orv_bridge)"),
            ("upgrade/RequestPoster.cpp", '#include "upgrade/flow/ProgressDialog.h"',
             "orv_upgrade includes upgrade/flow/ProgressDialog.h (orv_upgradeflow)"),
            # Found beside the including file, as the compiler finds it.
            ("upgrade/RequestPoster.cpp", '#include "flow/ProgressDialog.h"',
             "orv_upgrade includes upgrade/flow/ProgressDialog.h (orv_upgradeflow)"),
            ("httpclient/CurlHttpClient.cpp", '#include "host/Receiver.h"',
             "orv_httpclient includes host/Receiver.h (orv_hostcore)"),
            # In angle brackets, found from the tree root all the same.
            ("httpclient/CurlHttpClient.cpp", "#include <host/HostErrors.h>",
             "orv_httpclient includes host/HostErrors.h (orv_hostcore)"),
            # The HTTP client links the logging operations, not the library.
            ("httpclient/CurlHttpClient.cpp", '#include "logging/Logger.h"',
             "orv_httpclient includes logging/Logger.h (orv_logging)"),
            ("host/Receiver.cpp", '#include "program/HostProcess.h"',
             "orv_hostcore includes program/HostProcess.h (orv_hostprogram)"),
            ("bridge/cinvoke/CInvFunction.cpp", '#include "logging/Logger.h"',
             "orv_cinvoke includes logging/Logger.h (orv_logging)"),
            ("Kestrix/webkit/UrlZone.cpp", '#include "Kestrix/HostLink.h"',
             "orv_webkit_loader includes Kestrix/HostLink.h (orv_kestrix)"),
            # A header without a source of its name, named by its target.
            ("tools/notice/UpdateNotice.cpp", '#include "upgrade/UpgradeCodes.h"',
             "orv_updatenotice includes upgrade/UpgradeCodes.h (orv_upgrade_classes)"),
            # What a target links, and what those pass on, it may include;
            # tests are not checked for layers.
            ("httpclient/CurlHttpClient.cpp", '#include "logging/LogOps.h"', None),
            ("httpclient/CurlHttpClient.cpp", "#include <logging/LogOps.h>", None),
            ("httpclient/CurlHttpClient.cpp", "#include <curl/curl.h>", None),
            ("Kestrix/PageMessages.cpp", '#include "logging/FileLogger.h"', None),
            ("Kestrix/PageMessages.cpp", '#include "logging/LogOps.h"', None),
            ("Kestrix/webkit/PageSite.cpp", '#include "Kestrix/interface/ControlText.h"', None),
            ("tests/host/ReceiverTest.cpp", '#include "Kestrix/HostLink.h"', None),
        ]
        self.expect_each(cases)

    def test_a_link_in_the_table_is_the_rule(self):
        def link_bridge(targets):
            targets["orv_upgrade"]["links"].append("orv_bridge")

        with self.table(link_bridge) as table, self.edited(
                "upgrade/RequestPoster.cpp",
                lambda text: text + '#include "bridge/FunctionCaller.h"\n'):
            self.assertEqual(self.check(self.copy, table), (0, ""))

    def test_a_link_against_the_stacks_or_in_a_cycle_is_reported(self):
        def link(source, target, key="links"):
            return lambda targets: targets[source][key].append(target)

        cases = [
            # Upward, which also closes a cycle through the bridge's link.
            (link("orv_httpclient", "orv_bridge"),
             ["orv_httpclient: links orv_bridge against the stacks' order",
              "orv_bridge: link cycle orv_bridge -> orv_httpclient -> orv_bridge"]),
            # The engine sits beside the platform: it links nothing of the tree.
            (link("orv_cinvoke", "orv_platform"),
             ["orv_cinvoke: links orv_platform against the stacks' order"]),
            # Into the other stack.
            (link("orv_kestrix", "orv_bridge"),
             ["orv_kestrix: links orv_bridge against the stacks' order"]),
            # Beside it in another folder.
            (link("orv_com", "orv_logging"),
             ["orv_com: links orv_logging against the stacks' order"]),
            # A cycle on one row of one folder, where the order allows each link.
            (link("orv_logops", "orv_logging", "usage"),
             ["orv_logging: link cycle orv_logging -> orv_logops -> orv_logging"]),
            (lambda targets: targets["orv_hostcore"].pop("place"),
             ["orv_hostcore: no place in a stack"]),
        ]
        for change, expected in cases:
            with self.subTest(expected=expected[0]), self.table(change) as table:
                rc, out = self.check(self.copy, table)
                self.assertEqual(rc, 1, out)
                lines = out.splitlines()
                for fault in expected:
                    self.assertTrue(any(line.startswith(fault) for line in lines), out)

    def test_a_folder_the_build_leaves_out_is_not_checked(self):
        def leave_out_webkit(targets):
            for name in [n for n, target in targets.items()
                         if target["folder"] == "Kestrix/webkit"]:
                del targets[name]
                for target in targets.values():
                    for key in ("links", "usage"):
                        target[key] = [link for link in target[key] if link != name]

        with self.table(leave_out_webkit) as table:
            self.assertEqual(self.check(self.copy, table), (0, ""))

    def test_a_file_outside_the_build_is_reported(self):
        def compile_texts_twice(targets):
            targets["orv_webkit_extension"]["sources"].append("Kestrix/interface/ControlText.cpp")

        with self.table(compile_texts_twice) as table:
            rc, out = self.check(self.copy, table)
        self.assertEqual(rc, 1, out)
        self.assertIn("Kestrix/interface/ControlText.cpp: orv_webkit_extension compiles it from outside "
                      "Kestrix/webkit/", out)
        strays = {
            # Two targets, neither below the other: a header of none is no one's.
            "Kestrix/interface/Stray.h": "Kestrix/interface/Stray.h: named by none of the "
                                         "targets of its folder (orv_controltext, orv_kestrixlib)",
            "tools/stray/Stray.cpp": "tools/stray/Stray.cpp: in no target's folder and named by none",
        }
        for path, expected in strays.items():
            with self.subTest(path=path):
                full = os.path.join(self.copy, path)
                folder = os.path.dirname(full)
                made = not os.path.isdir(folder)
                os.makedirs(folder, exist_ok=True)
                with open(full, "w", encoding="utf-8") as text:
                    text.write("#pragma once\n")
                try:
                    rc, out = self.check(self.copy)
                finally:
                    os.remove(full)
                    if made:
                        os.rmdir(folder)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out.splitlines())

    def test_a_call_outside_its_home_is_reported(self):
        cases = [
            ("Kestrix/PageMessages.cpp", 'const char* v = getenv("HOME");',
             "getenv outside its home"),
            ("bridge/Download.cpp", "const char* v = secure_getenv(name);",
             "getenv outside its home"),
            ("bridge/Download.cpp", "if (!mkdtemp(pattern)) return;", "mkdtemp outside its home"),
            ("tests/host/ReceiverTest.cpp", "posix_spawnp(&pid, a, 0, 0, v, environ);",
             "posix_spawn outside its home"),
            ("bench/LargeOutput.cpp", "int rc = posix_spawn (&pid, a, 0, 0, v, environ);",
             "posix_spawn outside its home"),
            ("tests/support/ToolRun.cpp", "waitpid(pid, &status, 0);", "waitpid outside its home"),
            ("Kestrix/HostLink.cpp", "wait4(pid, &status, 0, nullptr);",
             "waitpid outside its home"),
            ("upgrade/UpgradeLog.cpp", 'iconv_t cd = iconv_open("CP1250", "WCHAR_T");',
             "iconv outside its home"),
            ("httpclient/TextConvert.cpp", "size_t r = iconv(cd, &in, &left, &out, &room);",
             "iconv outside its home"),
            ("tools/manifest/ManifestWriter.cpp", 'readlink("/proc/self/exe", b, sizeof b);',
             "/proc/self/exe outside its home"),
            ("tests/platform/ProcessesTest.cpp", 'int fd = open("/proc/self/exe", O_RDONLY);',
             "/proc/self/exe outside its home"),
            ("upgrade/UpgradeLog.cpp",
             "ssize_t n = write(fd, p, k);\nif (n < 0 && errno == EINTR) continue;",
             "WriteAll outside its home"),
            ("tools/manifest/ManifestWriter.cpp", "std::rename(temp.c_str(), path.c_str());",
             "rename outside its home"),
            ("bridge/LibraryFiles.cpp", "renameat(dir, a, dir, b);", "rename outside its home"),
            # A single write, a member named rename, and a test's rename.
            ("upgrade/UpgradeLog.cpp", "if (write(2, p, k) < 0) return;", None),
            ("bridge/LibraryFiles.cpp", "path.rename(other);", None),
            ("tests/host/ReceiverTest.cpp", "std::rename(a.c_str(), b.c_str());", None),
            # Named only, not called.
            ("bridge/Download.cpp", '// getenv("HOME") is read through the platform', None),
            ("bridge/Download.cpp", '// the kernel\'s "/proc/self/exe" link', None),
            ("httpclient/TextConvert.cpp", "#include <iconv.h>", None),
            ("bridge/Download.cpp", '/* posix_spawn(\n mkdtemp( */', None),
            ("bridge/Download.cpp", 'const char* text = "mkdtemp(";', None),
            ("bridge/Download.cpp", "int posix_spawn_count = 0;", None),
        ]
        self.expect_each(cases)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--targets", required=True, help="the build's layers.json")
    TARGETS["path"] = os.path.abspath(parser.parse_args().targets)
    unittest.main(argv=[sys.argv[0], "-v"])
