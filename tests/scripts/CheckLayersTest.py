#!/usr/bin/env python3
"""scripts/check-layers on a copy of the tree: the tree as it is passes, and
each include or call put into the copy where it does not belong is reported
with its file and line."""
import argparse
import contextlib
import importlib.machinery
import importlib.util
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
# Given by the build: the host program's and the update flow's sources.
NAMED = {"--program": [], "--update-flow": []}


def copy_sources(target):
    def not_sources(directory, names):
        return [name for name in names if os.path.isfile(os.path.join(directory, name))
                and not TABLES.SOURCE.search(name)]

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

    def check(self, root, *options):
        arguments = [sys.executable, CHECK, "--root", root]
        for option, files in NAMED.items():
            arguments += [option] + [os.path.join(root, os.path.relpath(f, ROOT)) for f in files]
        done = subprocess.run(arguments + list(options), capture_output=True, text=True,
                              timeout=120)
        return done.returncode, done.stdout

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

    def expect_reported(self, path, line, expected, *options):
        with self.edited(path, lambda text: text + line + "\n") as number:
            rc, out = self.check(self.copy, *options)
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

    def test_an_include_across_parts_is_reported(self):
        cases = [
            ("Kestrix/PageMessages.cpp", '#include "bridge/FunctionCaller.h"',
             "control includes bridge/FunctionCaller.h (bridge)"),
            ("upgrade/RequestPoster.cpp", '#include "upgrade/ProgressDialog.h"',
             "upgrade library includes upgrade/ProgressDialog.h (update flow)"),
            # Found beside the including file, as the compiler finds it.
            ("upgrade/RequestPoster.cpp", '#include "ProgressDialog.h"',
             "upgrade library includes upgrade/ProgressDialog.h (update flow)"),
            ("httpclient/CurlHttpClient.cpp", '#include "host/Receiver.h"',
             "HTTP client includes host/Receiver.h (host core)"),
            ("host/Receiver.cpp", '#include "host/HostProcess.h"',
             "host core includes host/HostProcess.h (host program)"),
            ("bridge/cinvoke/CInvFunction.cpp", '#include "host/Logger.h"',
             "engine includes host/Logger.h (logging library)"),
            ("Kestrix/webkit/UrlZone.cpp", '#include "Kestrix/HostLink.h"',
             "WebKitGTK extension includes Kestrix/HostLink.h (control)"),
            ("tools/notice/UpdateNotice.cpp", '#include "upgrade/UpgradeCodes.h"',
             "Pellick includes upgrade/UpgradeCodes.h (upgrade library)"),
            # What a part links it may include; tests are not checked for layers.
            ("httpclient/CurlHttpClient.cpp", '#include "host/LogOps.h"', None),
            ("Kestrix/PageMessages.cpp", '#include "host/FileLogger.h"', None),
            ("tests/host/ReceiverTest.cpp", '#include "Kestrix/HostLink.h"', None),
        ]
        self.expect_each(cases)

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
    parser.add_argument("--program", nargs="*", default=[])
    parser.add_argument("--update-flow", nargs="*", default=[])
    args = parser.parse_args()
    NAMED["--program"] = args.program
    NAMED["--update-flow"] = args.update_flow
    unittest.main(argv=[sys.argv[0], "-v"])
