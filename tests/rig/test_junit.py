"""The JUnit report, parsed back as CI systems read it: <testsuites> of <testsuite>s whose
counts match their <testcase>s, a <failure> for a failed check, <skipped> for a skipped one,
one errored `boot` case when no verdict came; and any text a provider can put in a detail
kept readable."""
import os
import stat
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from rig import junit
from rig.errors import RigError
from rig.version import VERSION

# Two failed, three skipped and (with the boot that failed below) one errored: a count
# given to another kind shows.
CHECKS = [junit.Case("installed", "pass"), junit.Case("convention", "info", "characters"),
          junit.Case("bounds", "fail", 'BufferSize 1, "%d", 7: wrote CHAR16 2'),
          junit.Case("terminated", "fail", "no NUL in the 1 CHAR16 it grants"),
          junit.Case("probe", "skipped"), junit.Case("tpl", "skipped"), junit.Case("zero-size", "skipped")]


def parsed(suites: list[junit.Suite]) -> ET.Element:
    return ET.fromstring(junit.document(suites, "brisel check"))


def only(node: ET.Element, tag: str) -> ET.Element:
    found = node.findall(tag)
    assert len(found) == 1, f"{len(found)} <{tag}> in <{node.tag}>"
    return found[0]


class Structure(unittest.TestCase):
    def test_a_suite_per_provider_a_case_per_check(self):
        good = junit.Suite("Print9Sample.efi on IA32", junit.classname("check", "ia32", "Print9Sample.efi"),
                           CHECKS, seconds=1.25, properties={"arch": "ia32"})
        failed = junit.Suite("Print9Hang.efi on X64", junit.classname("check", "x64", "Print9Hang.efi"),
                             error="the boot ran out of time\n  | last line")
        root = parsed([good, failed])
        self.assertEqual(root.tag, "testsuites")
        self.assertEqual({key: root.get(key) for key in ("tests", "failures", "errors", "skipped")},
                         {"tests": "8", "failures": "2", "errors": "1", "skipped": "3"})
        suites = root.findall("testsuite")
        self.assertEqual([suite.get("name") for suite in suites],
                         ["Print9Sample.efi on IA32", "Print9Hang.efi on X64"])
        for suite in suites:
            cases = suite.findall("testcase")
            self.assertEqual(int(suite.get("tests")), len(cases))
            self.assertEqual(int(suite.get("failures")), sum(len(c.findall("failure")) for c in cases))
            self.assertEqual(int(suite.get("errors")), sum(len(c.findall("error")) for c in cases))
            self.assertEqual(int(suite.get("skipped")), sum(len(c.findall("skipped")) for c in cases))
            float(suite.get("time"))

        cases = {case.get("name"): case for case in suites[0].findall("testcase")}
        self.assertEqual(list(cases), ["installed", "convention", "bounds", "terminated", "probe", "tpl", "zero-size"])
        self.assertEqual({key: suites[0].get(key) for key in ("tests", "failures", "errors", "skipped")},
                         {"tests": "7", "failures": "2", "errors": "0", "skipped": "3"})
        self.assertEqual({case.get("classname") for case in cases.values()},
                         {"brisel.check.ia32.Print9Sample_efi"})
        self.assertEqual(list(cases["installed"]), [])
        self.assertEqual(only(cases["convention"], "system-out").text, "characters")
        failure = only(cases["bounds"], "failure")
        self.assertEqual(failure.get("message"), 'BufferSize 1, "%d", 7: wrote CHAR16 2')
        self.assertEqual(failure.text, failure.get("message"))
        for name in ("probe", "tpl", "zero-size"):
            only(cases[name], "skipped")
        only(cases["terminated"], "failure")
        self.assertEqual([node.attrib for node in only(suites[0], "properties")],
                         [{"name": "arch", "value": "ia32"},
                          {"name": "brisel-version", "value": VERSION}])

        boot = only(suites[1], "testcase")
        self.assertEqual(boot.get("name"), "boot")
        error = only(boot, "error")
        self.assertEqual(error.get("message"), "the boot ran out of time")
        self.assertEqual(error.text, "the boot ran out of time\n  | last line")

    def test_providers_of_one_name_and_the_two_commands_stay_apart(self):
        # A merger folds suites (and cases) by name and classname: none may coincide.
        suites = [junit.check_suite("ia32", path, path, [junit.Check("installed", "pass", None)], None,
                                    2.0, check_seconds={"installed": 0.25})
                  for path in ("a/my.efi", "b/my.efi")]
        suites.append(junit.Suite(junit.suite_name("run", "ia32", "a/my.efi"),
                                  junit.classname("run", "ia32", "a/my.efi"),
                                  [junit.Case("Brisel.efi", "pass", seconds=0.5)]))
        root = parsed(suites)
        names = [suite.get("name") for suite in root.findall("testsuite")]
        self.assertEqual(names, ["check a/my.efi on IA32", "check b/my.efi on IA32", "run a/my.efi on IA32"])
        classes = [case.get("classname") for case in root.iter("testcase")]
        self.assertEqual(len(set(classes)), 3, classes)
        self.assertEqual([case.get("time") for case in root.iter("testcase")], ["0.250", "0.250", "0.500"])

    def test_an_unknown_result_is_refused_not_reported_as_passed(self):
        with self.assertRaises(ValueError):
            junit.document([junit.Suite("s", "c", [junit.Case("decimal", "maybe")])], "x")


class Text(unittest.TestCase):
    # What a provider controls: its file name and everything it printed.
    HOSTILE = ['a<b>&"c\' ]]>', "\x1b[2J\x00\x07 bell", "\ud800 half", "tab\tline\nend\r",
               "\ufffe\uffff", "CHAR16 \u00e9\U0001F600"]

    def test_every_text_survives_as_readable_xml(self):
        for text in self.HOSTILE:
            with self.subTest(text=text):
                suite = junit.Suite(text, junit.classname("check", "ia32", text),
                                    [junit.Case("bounds", "fail", text), junit.Case("convention", "info", text)],
                                    output=text, properties={"provider": text})
                root = parsed([suite])
                shown = junit.xml_text(text)
                node = only(root, "testsuite")
                self.assertEqual(node.get("name"), shown)
                self.assertEqual(only(node.find("testcase"), "failure").get("message"), shown)
                self.assertEqual(only(node, "system-out").text, shown)

    def test_spelled_out_characters(self):
        self.assertEqual(junit.xml_text("\x1b\x00\ud800\ufffe ok\t"), "\\x1B\\x00\\uD800\\uFFFE ok\t")


class Writing(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_replaces_the_report_whole_and_readable_by_others(self):
        path = self.root / "report.xml"
        path.write_text("old")
        old_mask = os.umask(0o022)
        try:
            junit.write(path, [junit.Suite("s", "c", CHECKS)], "brisel check")
        finally:
            os.umask(old_mask)
        self.assertEqual(ET.parse(path).getroot().tag, "testsuites")
        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o644)
        self.assertEqual([p.name for p in self.root.iterdir()], ["report.xml"])

    def test_a_folder_that_went_away_is_an_error_not_a_silent_loss(self):
        with self.assertRaisesRegex(RigError, "cannot write the JUnit report"):
            junit.write(self.root / "gone" / "report.xml", [], "brisel check")


if __name__ == "__main__":
    unittest.main()
