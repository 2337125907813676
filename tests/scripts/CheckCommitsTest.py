#!/usr/bin/env python3
"""scripts/check-commits on a small repository of its own: each message that
breaks the rule is listed with what it lacks, and only those."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-commits")
ENVIRONMENT = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@localhost",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@localhost",
                   GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")


class CheckCommits(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory(prefix="orv-commits-")
        self.repo = self.temporary.name
        self.git("init", "-q")

    def tearDown(self):
        self.temporary.cleanup()

    def git(self, *arguments):
        return subprocess.run(["git", *arguments], cwd=self.repo, env=ENVIRONMENT, check=True,
                              capture_output=True, text=True).stdout

    def commit(self, message):
        self.git("commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m", message)
        return self.git("rev-parse", "--short", "HEAD").strip()

    def check(self, *arguments):
        done = subprocess.run([sys.executable, CHECK, *arguments], cwd=self.repo, env=ENVIRONMENT,
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.splitlines()

    def test_lists_each_commit_that_breaks_the_rule(self):
        subject71 = "A" * 71
        subject72 = "B" * 72
        cases = [
            ("Short subject\n\nA body that says why.\n", None),
            (subject71 + "\n\nWhy.\n", None),
            (subject72 + "\n\nWhy.\n", "subject of 72 characters"),
            ("No body at all\n", "no body"),
            ("Only blank lines after\n\n\n", "no body"),
            ("Body glued on\nright below the subject.\n", "no blank line after the subject"),
            (subject72 + "\n", "subject of 72 characters, no body"),
        ]
        expected = []
        for message, fault in cases:
            commit = self.commit(message)
            if fault:
                expected.append(f"{commit} {fault}: {message.splitlines()[0][:60]}")
        rc, listed = self.check("HEAD")
        self.assertEqual(rc, 1)
        self.assertEqual(listed, list(reversed(expected)))

    def test_a_range_of_good_commits_lists_nothing(self):
        first = self.commit("Bad\n")
        self.commit("Good\n\nBecause.\n")
        self.assertEqual(self.check(first + "..HEAD"), (0, []))

    def test_a_range_git_does_not_know_is_an_error(self):
        self.commit("Good\n\nBecause.\n")
        rc, _ = self.check("no-such-branch..HEAD")
        self.assertEqual(rc, 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
